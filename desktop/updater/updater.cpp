/*
 * Asks the feed for a release and, for an install, downloads it, verifies it and hands it to the
 * launcher. Both commands start with the same feed check, and every failure comes back as text.
 * During the download each chunk goes to a file in a private folder and, where the signature form
 * allows, to the verifier as well. Nothing is unpacked, renamed or launched until the signature
 * and the version it names have been accepted. The private folder and the descriptor are released
 * by destructors, on success as on every early return.
 */
#include "desktop/updater/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/url.hpp"
#include "desktop/updater/minisign.hpp"
#include "proto/client/engine_start.hpp"

namespace orvane::desktop::updater {

namespace fs = std::filesystem;

namespace {

// The two layers of the result differ: an error means the check failed, while an empty optional
// means it worked and there is no release to offer.
std::expected<std::optional<Release>, std::string> check(const Config& config, std::string_view channel) {
  if (config.dev_build) return std::unexpected(std::string(kDevBuild));
  if (!known_channel(channel)) return std::unexpected(fmt::format("unknown update channel {}", channel));
  std::string address = config.feed_template;
  // The 9 is the length of "{channel}". Only the first occurrence is replaced, and a template
  // without one is used as it stands.
  if (auto at = address.find("{channel}"); at != std::string::npos) address.replace(at, 9, channel);
  auto url = base::Url::parse(address);
  if (!url) return std::unexpected(fmt::format("invalid URL: {}", address));
  if (url->scheme() != "https") {
    return std::unexpected(std::string("The configured updater endpoint must use a secure protocol like `https`."));
  }
  auto current = Version::parse(config.current_version);
  if (!current) return std::unexpected(fmt::format("the running version {} is not a semantic version", config.current_version));
  // Filling in the placeholders changes the text of the address, so the result has to be parsed
  // again before use.
  auto rewritten = base::Url::parse(rewrite_placeholders(url->href(), config.current_version, config.platform));
  if (!rewritten) return std::unexpected(fmt::format("invalid URL: {}", address));

  std::string body;
  auto fetched = fetch(rewritten->href(), "application/json", config.http, config.max_feed_bytes,
                       [&body](std::span<const std::uint8_t> bytes) {
                         body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                         return true;
                       });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // Must come before the range test: 204 lies within 200 to 299, and its missing body would
  // otherwise go to the feed reader.
  if (fetched->status == 204) return std::optional<Release>();
  if (fetched->status < 200 || fetched->status > 299) return std::unexpected(std::string(kFeedStatus));
  return read_feed(body, *current, config.platform);
}

// A private folder (0700) that goes with everything in it.
class PrivateFolder {
 public:
  static std::expected<PrivateFolder, std::string> make(const fs::path& root) {
    // mkdtemp writes the final name over the six X's, so the pattern must be a writable string,
    // and it holds the real path afterwards.
    std::string pattern = (root / "orvane-update-XXXXXX").native();
    if (!::mkdtemp(pattern.data())) return std::unexpected(system_text(errno));
    return PrivateFolder(pattern);
  }
  // The source must end up with an empty path, or its destructor would delete the folder that the
  // new object now owns.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  // A destructor has nobody to report to, so removal errors are dropped; the error_code overload
  // also keeps them from being thrown.
  ~PrivateFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Closes the descriptor on every way out of the scope; a negative value means there is none.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Ties the announced release to the signed one, and runs only after the verifier has accepted the
// signature. With 1.4.0 running, a feed that announces 1.5.0 over a signature for 1.3.0 fails the
// first comparison; one that announces 1.3.0 honestly fails the second, as that is not newer.
std::expected<void, std::string> check_signed_version(const Signature& signature, const Release& release,
                                                      const Version& current) {
  auto signed_text = signed_version(signature.trusted_comment);
  // Without the field an older signed release could be offered again as the newer one.
  if (!signed_text) {
    return std::unexpected(std::string(
        "The update's signature names no version (no \"version:\" field in its trusted comment), so it could be an "
        "older release offered again; it is refused."));
  }
  std::string_view given = *signed_text;
  while (given.starts_with('v')) given.remove_prefix(1);
  const std::string announced = release.version.text();
  auto signed_version_parsed = Version::parse(given);
  // Equal text is enough here even if the signed version does not parse, but the next test still
  // demands a parsed version.
  const bool same = (signed_version_parsed && *signed_version_parsed == release.version) || given == announced;
  if (!same) {
    return std::unexpected(fmt::format(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint response "
        "may have been tampered with to force installing a different release.",
        given, announced));
  }
  if (!signed_version_parsed || !(*signed_version_parsed > current)) {
    return std::unexpected(fmt::format("The update was signed for version {}, which is not newer than this version {}.",
                                       given, current.text()));
  }
  return {};
}

}  // namespace

fs::path temp_folder() {
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') return t;
  return "/tmp";
}

// A release without notes keeps the "notes" key with a null value; only the absence of a release
// makes the whole answer null.
std::string update_info_json(const std::optional<UpdateInfo>& info) {
  if (!info) return "null";
  json::Value v = json::Value::object();
  v["version"] = info->version;
  v["notes"] = info->notes ? json::Value(*info->notes) : json::Value();
  return json::dump(v);
}

// Passes on just the version and the notes. The download address and signature are dropped, since
// install_update gets its own from a new check.
std::expected<std::optional<UpdateInfo>, std::string> check_update(const Config& config, std::string_view channel) {
  auto found = check(config, channel);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(UpdateInfo{(*found)->version.text(), std::move((*found)->notes)});
}

std::expected<void, std::string> install_update(const Config& config, std::string_view channel, Launcher& launcher,
                                                const std::atomic<bool>* cancel) {
  auto found = check(config, channel);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(std::string(kUpToDate));
  const Release& release = **found;

  // Code we run comes over HTTPS only, whatever the feed names.
  auto url = base::Url::parse(release.url);
  if (!url || url->scheme() != "https") {
    return std::unexpected(fmt::format("the update's download address {} does not use https; it is not fetched", release.url));
  }
  // Key, signature and running version are read before the transfer, so a bad one costs no
  // download.
  auto key = read_public_key(config.public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  auto signature = read_signature(release.signature);
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto current = Version::parse(config.current_version);
  if (!current) return std::unexpected(fmt::format("the running version {} is not a semantic version", config.current_version));

  // Declared before the descriptor, so it is destroyed after it: the file is closed first, then
  // the folder is removed.
  auto folder = PrivateFolder::make(config.temp_root);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::string file_pattern = (folder->path() / "download-XXXXXX").native();
  // mkstemp creates the file and fills in its name, so the path may be taken from the pattern only
  // after this call.
  Fd file{::mkstemp(file_pattern.data())};
  if (file.fd < 0) return std::unexpected(system_text(errno));
  fs::path file_path = file_pattern;

  Verifier verifier(*key, *signature);
  std::string write_error;
  // A copy, because the config is const; a `cancel` given by the caller replaces the one in the
  // config.
  HttpOptions http = config.http;
  if (cancel) http.cancel = cancel;
  auto fetched = fetch(url->href(), "application/octet-stream", http, config.max_download_bytes,
                       [&](std::span<const std::uint8_t> bytes) {
                         // write may take fewer bytes than offered: if 5000 of 8192 are written,
                         // the verifier gets those 5000 and the loop goes on with the other 3192.
                         // An interrupted call has consumed nothing and is simply repeated.
                         while (!bytes.empty()) {
                           ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
                           if (n < 0 && errno == EINTR) continue;
                           if (n < 0) {
                             write_error = system_text(errno);
                             return false;
                           }
                           if (verifier.streams()) verifier.update(bytes.first(static_cast<std::size_t>(n)));
                           bytes = bytes.subspan(static_cast<std::size_t>(n));
                         }
                         return true;
                       });
  // Looked at before the result of fetch, so that the real cause, such as a full disk, is reported
  // and not just a stopped transfer.
  if (!write_error.empty()) return std::unexpected(std::move(write_error));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // The body of an error reply has been written to the file by now; returning here keeps it from
  // being verified or opened.
  if (fetched->status < 200 || fetched->status > 299) {
    return std::unexpected(fmt::format("`Download request failed with status: {}`", status_text(fetched->status)));
  }

  if (verifier.streams()) {
    if (auto ok = verifier.finish(); !ok) return std::unexpected(std::move(ok.error()));
  } else {
    // The legacy form signs the file itself: read back whole, from the same descriptor.
    const std::size_t size = fetched->size;
    // mmap refuses a length of zero, so an empty download is passed on as a null pointer with size
    // 0.
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0) : nullptr;
    if (size && map == MAP_FAILED) return std::unexpected(system_text(errno));
    auto ok = verifier.verify_whole({static_cast<const std::uint8_t*>(map), size});
    // Unmapped before the result is examined, so that both outcomes release the mapping.
    if (size) ::munmap(map, size);
    if (!ok) return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_signed_version(*signature, release, *current); !ok) return ok;

  // After the writes the file offset is at the end; pread reads from position 0 regardless. A file
  // under 8 bytes gives a smaller count, and only that many bytes are sniffed.
  std::array<std::uint8_t, 8> head{};
  ssize_t got = ::pread(file.fd, head.data(), head.size(), 0);
  if (got < 0) return std::unexpected(system_text(errno));
  Installer installer;
  switch (sniff(std::span(head).first(static_cast<std::size_t>(got)))) {
    case Sniffed::Zip: {
      // A subfolder of its own keeps the unpacked entries apart from the download; it goes away
      // with the private folder.
      std::string unpacked = (folder->path() / "unpacked-XXXXXX").native();
      if (!::mkdtemp(unpacked.data())) return std::unexpected(system_text(errno));
      auto found_installer = unpack_update(file_path, unpacked);
      if (!found_installer) return std::unexpected(std::move(found_installer.error()));
      installer = std::move(*found_installer);
      break;
    }
    case Sniffed::Nsis:
    case Sniffed::Msi: {
      // Renamed inside the private folder: the same verified bytes, under the name the kind needs.
      const bool nsis = sniff(std::span(head).first(static_cast<std::size_t>(got))) == Sniffed::Nsis;
      fs::path named = folder->path() / (nsis ? "installer.exe" : "installer.msi");
      std::error_code ec;
      fs::rename(file_path, named, ec);
      if (ec) return std::unexpected(system_text(ec.value()));
      installer = Installer{nsis ? InstallerKind::Nsis : InstallerKind::Msi, named};
      break;
    }
    // A valid signature is not enough: bytes of no known kind are still refused.
    case Sniffed::Unknown:
      return std::unexpected(std::string(kInvalidFormat));
  }
  // The private folder still exists during this call and is deleted once it has returned, along
  // with any installer files left inside.
  return launcher.launch(LaunchRequest{
      .installer = std::move(installer),
      .args = kept_arguments(config.args),
      .package_kind = config.platform.kind,
  });
}

}  // namespace orvane::desktop::updater
