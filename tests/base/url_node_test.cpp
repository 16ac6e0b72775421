// Our parser against node's `new URL()` on addresses a download manager meets: the inputs go
// to a file, node parses each and prints its parts, and every difference is reported.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"

extern char** environ;

namespace orvane::base {
namespace {

struct Case {
  std::string input;
  std::optional<std::string> base;
};

constexpr const char* kPage = "https://dl.example.com/files/dir/index.html?sort=name#top";

// Hand-picked links: each line is one kind of address seen in pages, clipboards and lists.
std::vector<Case> hand_picked() {
  std::vector<Case> cases = {
      // file links with spaces, percent-encodings and odd characters
      {"http://example.com/My File.zip", {}},
      {"http://example.com/My%20File.zip", {}},
      {"http://example.com/a%2fb%2Fc.bin", {}},
      {"http://example.com/100%.txt", {}},
      {"http://example.com/%zz%4", {}},
      {"http://example.com/file(1)[2]{3}.tar.gz", {}},
      {"http://example.com/\"quoted\"<angle>.iso", {}},
      {"http://example.com/back`tick^caret|pipe.txt", {}},
      {"http://example.com/ünïcödé/файл.pdf", {}},
      {"http://example.com/emoji-\xF0\x9F\x98\x80.png", {}},
      {"http://example.com/path;param=1/x.bin", {}},
      {"http://example.com/dir/./x/../y/.%2E/z.zip", {}},
      {"http://example.com/%2e%2E/%2e/a", {}},
      {"http://example.com/a/b/c/../../../../../d", {}},
      {"http://example.com//double//slash//", {}},
      {"http://example.com/?", {}},
      {"http://example.com/#", {}},
      {"http://example.com/?q=a b&r='x'&s=\"y\"#frag ment", {}},
      {"sc://example.com/?q='x'", {}},
      {"http://example.com/?redirect=http://other/?x=1#y", {}},
      {"http://example.com/download?id=42&name=My%20File.zip&sig=abc%3D%3D", {}},
      {"https://cdn.example.com/v1/obj?X-Amz-Signature=ab%2Bcd&X-Amz-Expires=3600", {}},
      {"http://example.com/a#b#c", {}},
      {"http://example.com/a?b?c", {}},
      {"http://example.com/\x7f.bin", {}},
      // case, trailing dots and percent-encoded hosts
      {"HTTP://EXAMPLE.COM/Path", {}},
      {"http://Example.COM./", {}},
      {"http://example.com../", {}},
      {"http://.example.com/", {}},
      {"http://ex%41mple.com/", {}},
      {"http://%65%78%61%6d%70%6c%65.com/", {}},
      {"http://exa mple.com/", {}},
      {"http://exa%20mple.com/", {}},
      {"http://exa<mple.com/", {}},
      {"http://exa%mple.com/", {}},
      {"http://ex\\ample.com/", {}},
      {"http://a_b.example.com/", {}},
      {"http://-leading.example.com/", {}},
      {"http://trailing-.example.com/", {}},
      {"http://ab--cd.example.com/", {}},
      {"http://x.y.z.example.co.uk/", {}},
      // IDN hosts
      {"http://bücher.de/", {}},
      {"http://BÜCHER.de/", {}},
      {"http://xn--bcher-kva.de/", {}},
      {"http://XN--BCHER-KVA.DE/", {}},
      {"http://münchen.de/dl/file.zip", {}},
      {"http://faß.de/", {}},
      {"http://βόλος.com/", {}},
      {"http://例え.テスト/", {}},
      {"http://例え。テスト/", {}},
      {"http://例え．テスト/", {}},
      {"http://日本語.jp/ダウンロード", {}},
      {"http://правительство.рф/", {}},
      {"http://مثال.إختبار/", {}},
      {"http://☃.net/", {}},
      {"http://\xF0\x9F\x92\xA9.la/", {}},
      {"http://xn--ls8h.la/", {}},
      {"http://xn--/", {}},
      {"http://xn--a/", {}},
      {"http://xn--zz-bad.com/", {}},
      {"http://ab\xC2\xAD" "cd.com/", {}},
      {"http://\xC2\xAD/", {}},
      {"http://ｅｘａｍｐｌｅ.com/", {}},
      {"http://ex%C3%A4mple.com/", {}},
      {"http://ex%C3mple.com/", {}},
      {"http://a\xE2\x80\x8D" "b.com/", {}},
      {"http://\xD9\x84\xE2\x80\x8C\xD9\x84.com/", {}},
      {"http://a.ב.com/", {}},
      {"http://1.ב/", {}},
      {"http://1ב.com/", {}},
      {"http://ב1.com/", {}},
      {"http://ﬀ.com/", {}},
      {"http://ǅ.com/", {}},
      {"http://Ⅻ.com/", {}},
      // IPv4 number forms
      {"http://0x7f.1/", {}},
      {"http://127.1/", {}},
      {"http://127.0.1/", {}},
      {"http://0177.0.0.1/", {}},
      {"http://0x7F000001/", {}},
      {"http://2130706433/", {}},
      {"http://017700000001/", {}},
      {"http://0x7f.0x0.0x0.0x1/", {}},
      {"http://0X7F.00.000.01/", {}},
      {"http://127.0.0.1./", {}},
      {"http://127.0.0.1../", {}},
      {"http://1.2.3.4.5/", {}},
      {"http://256.0.0.1/", {}},
      {"http://1.2.3.256/", {}},
      {"http://1.2.65535/", {}},
      {"http://1.2.65536/", {}},
      {"http://4294967295/", {}},
      {"http://4294967296/", {}},
      {"http://0x100000000/", {}},
      {"http://0x/", {}},
      {"http://0x.0x.0x.0x/", {}},
      {"http://09/", {}},
      {"http://08.1/", {}},
      {"http://0xg/", {}},
      {"http://1.0x/", {}},
      {"http://a.0x1/", {}},
      {"http://a.1/", {}},
      {"http://1.a/", {}},
      {"http://example.123/", {}},
      {"http://%30%78%37%66.1/", {}},
      {"http://０x7f.1/", {}},
      {"http://999999999999999999999/", {}},
      {"http://192.168.0.1:8080/", {}},
      {"sc://0x7f.1/", {}},
      // IPv6
      {"http://[::1]/", {}},
      {"http://[::1]:8080/file", {}},
      {"http://[0:0:0:0:0:0:0:1]/", {}},
      {"http://[2001:DB8::1]/", {}},
      {"http://[2001:db8:0:0:1:0:0:1]/", {}},
      {"http://[2001:0db8:0000:0000:0000:0000:0000:0001]/", {}},
      {"http://[::ffff:192.168.0.1]/", {}},
      {"http://[::127.0.0.1]/", {}},
      {"http://[1:2:3:4:5:6:1.2.3.4]/", {}},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", {}},
      {"http://[::1.2.3.04]/", {}},
      {"http://[::1.2.3]/", {}},
      {"http://[1::2::3]/", {}},
      {"http://[1:2:3:4:5:6:7:8:9]/", {}},
      {"http://[12345::1]/", {}},
      {"http://[::]/", {}},
      {"http://[:1]/", {}},
      {"http://[1:]/", {}},
      {"http://[1:0:0:2:0:0:0:3]/", {}},
      {"http://[0:0:1:0:0:1:0:0]/", {}},
      {"http://[fe80::1%25eth0]/", {}},
      {"http://[::1/", {}},
      {"http://::1]/", {}},
      {"http://[::1]x/", {}},
      {"sc://[::1]/", {}},
      {"sc://[v1.x]/", {}},
      // userinfo
      {"http://user:pass@example.com/", {}},
      {"http://user@example.com/", {}},
      {"http://:pass@example.com/", {}},
      {"http://user:@example.com/", {}},
      {"http://@example.com/", {}},
      {"http://:@example.com/", {}},
      {"http://us er:pa ss@example.com/", {}},
      {"http://user:p@ss@example.com/", {}},
      {"http://user:p:ss@example.com/", {}},
      {"http://us%40er:pa%3Ass@example.com/", {}},
      {"http://ü:ß@example.com/", {}},
      {"http://user:pass@/", {}},
      {"http://user:pass@:80/", {}},
      {"ftp://anonymous:guest@ftp.example.org/pub/file.txt", {}},
      {"ftp://user;type=a@ftp.example.org/", {}},
      {"sftp://user:secret@files.example.org:2222/home/user/x.tar", {}},
      {"http://a@b@c/", {}},
      {"http://user:pass@example.com:8080@evil.com/", {}},
      // ports
      {"http://example.com:80/", {}},
      {"http://example.com:0080/", {}},
      {"https://example.com:443/", {}},
      {"https://example.com:80/", {}},
      {"http://example.com:443/", {}},
      {"ftp://example.com:21/", {}},
      {"ftp://example.com:2121/", {}},
      {"ws://example.com:80/", {}},
      {"wss://example.com:443/", {}},
      {"http://example.com:/", {}},
      {"http://example.com:65535/", {}},
      {"http://example.com:65536/", {}},
      {"http://example.com:99999999999999999999/", {}},
      {"http://example.com:8a/", {}},
      {"http://example.com:-1/", {}},
      {"http://example.com: 80/", {}},
      {"sc://example.com:80/", {}},
      {"sc://example.com:/", {}},
      {"file://localhost:80/", {}},
      // backslashes
      {"http:\\\\example.com\\dir\\file.zip", {}},
      {"http://example.com\\dir\\file.zip", {}},
      {"http:/\\example.com/", {}},
      {"http://example.com/a\\..\\b", {}},
      {"sc://example.com\\a\\b", {}},
      {"sc:\\\\example.com\\a", {}},
      // tabs, newlines and surrounding space
      {"  http://example.com/  ", {}},
      {"\thttp://exa\tmple.com/pa\nth\r", {}},
      {"ht\ntp://example.com/", {}},
      {"http://example.com/a\tb\nc", {}},
      {"\x01http://example.com/\x1f", {}},
      {"http://example.com/ end ", {}},
      // schemes a download manager hands to other handlers
      {"magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=Some+File&tr=udp%3A%2F%2Ftracker.example%3A80", {}},
      {"magnet:?xt=urn:btih:ABC&dn=name with space", {}},
      {"MAGNET:?xt=urn:btih:ABC", {}},
      {"ftp://ftp.example.org/pub/", {}},
      {"ftp://ftp.example.org/pub/file name.txt", {}},
      {"ftp://ftp.example.org/%2Fetc/passwd", {}},
      {"ftp:ftp.example.org/x", {}},
      {"sftp://host/path", {}},
      {"sftp://host:22/~/file", {}},
      {"sftp:relative", {}},
      {"data:text/plain,hello world", {}},
      {"data:text/plain;base64,SGVsbG8=", {}},
      {"data:,a#b?c", {}},
      {"data:image/png;base64,iVBORw0KGgo= ", {}},
      {"DATA:Text/Plain,X", {}},
      {"blob:https://example.com/uuid-1", {}},
      {"blob:http://example.com:8080/uuid", {}},
      {"blob:ftp://example.com/x", {}},
      {"blob:null/uuid", {}},
      {"mailto:someone@example.com?subject=Hi there", {}},
      {"javascript:alert(1)", {}},
      {"about:blank", {}},
      {"ed2k://|file|name.iso|12345|ABCDEF|/", {}},
      {"thunder://QUFodHRwOi8v", {}},
      {"urn:isbn:0451450523", {}},
      {"tel:+1-555-0100", {}},
      {"web+demo:/.//not-a-host/", {}},
      {"sc:/.//x", {}},
      {"sc://", {}},
      {"sc:///", {}},
      {"sc://h", {}},
      {"sc:", {}},
      {"a1+-.:x", {}},
      {"1a:x", {}},
      {"http:", {}},
      {"https://", {}},
      {"http:/", {}},
      {"http:example.com", {}},
      {"http:/example.com/", {}},
      {"http:///example.com/", {}},
      {"", {}},
      {"   ", {}},
      {"no-scheme", {}},
      // file URLs
      {"file:///home/user/Downloads/My File.zip", {}},
      {"file:///C:/Users/me/Downloads/x.exe", {}},
      {"file:///C|/Users/me/x.exe", {}},
      {"file:C:\\Users\\me\\x.exe", {}},
      {"file://C:/x", {}},
      {"file:///C:/../..", {}},
      {"file:///C:/a/..", {}},
      {"file://localhost/etc/hosts", {}},
      {"file://LOCALHOST/etc/hosts", {}},
      {"file://server/share/file.txt", {}},
      {"file://ser ver/share", {}},
      {"file:/etc/hosts", {}},
      {"file:etc/hosts", {}},
      {"file:", {}},
      {"file://", {}},
      {"file:///", {}},
      {"file:////server/share", {}},
      {"file:\\\\server\\share\\x", {}},
      {"file://user:pass@host/x", {}},
      {"file://host:21/x", {}},
      {"file://bücher.de/x", {}},
      {"file://[::1]/x", {}},
      {"file:///tmp/a%2fb", {}},
      {"file:///tmp/?q#f", {}},
  };
  // Relative links as a page or a redirect gives them.
  const char* relative[] = {
      "next.zip", "./next.zip", "../up.zip", "../../../../top.zip", "/root.zip", "//mirror.example.net/x.zip",
      "///triple.zip", "\\\\mirror.example.net\\x.zip", "\\abs.zip", "..\\up.zip", "?page=2", "??x", "#section",
      "", " ", "#", "?", ".", "..", "./", "../", "%2e%2e/secret", ".%2E/x", "sub dir/file name.zip",
      "sub%20dir/x.zip", "ünï.pdf", "a:b", "https:other", "http:same-scheme", "http:/path-only", "http://other/",
      "https://other.example/", "ftp://ftp.example/x", "magnet:?xt=urn:btih:ABC", "data:,x", "mailto:x@y",
      "C:\\dl\\x.exe", "C:/dl/x.exe", "c|/x", "//", "///", "\t../tab\n.zip", "x?y#z", "/a/./b/../c",
      "file.zip?dl=1#frag", ";params", "@user", ":colon", "//user:pw@host:8080/x", "//[::1]:81/x",
      "//0x7f.1/x", "//例え.テスト/x", "http:\\\\other\\x",
  };
  for (const char* input : relative) cases.push_back({input, kPage});
  const char* other_bases[][2] = {
      {"x.zip", "ftp://ftp.example.org/pub/dir/"},
      {"../x.zip", "ftp://ftp.example.org/pub/dir/"},
      {"/x.zip", "sftp://user@host:22/home/user/"},
      {"../x", "sftp://host/a/b/c"},
      {"x", "sc://host/a/b"},
      {"//other/x", "sc://host/a/b"},
      {"x", "sc:opaque"},
      {"#frag", "sc:opaque"},
      {"#frag", "magnet:?xt=urn:btih:ABC"},
      {"?x", "magnet:?xt=urn:btih:ABC"},
      {"x", "data:,base"},
      {"#y", "data:,base#x"},
      {"x.exe", "file:///C:/Users/me/Downloads/"},
      {"/x.exe", "file:///C:/Users/me/Downloads/"},
      {"D:/x.exe", "file:///C:/Users/me/"},
      {"../../../..", "file:///C:/a/b/"},
      {"x", "file:///home/user/"},
      {"//host/x", "file:///home/user/"},
      {"?q", "file:///home/user/a"},
      {"x", "file://server/share/dir/"},
      {"/x", "file://server/share/dir/"},
      {"x", "http://[::1]:8080/a/"},
      {"x", "http://user:pw@host/a/"},
      {"//h2/x", "http://user:pw@host/a/"},
      {"x", "not a url"},
      {"x", "blob:https://example.com/uuid"},
      {"x", "about:blank"},
      {"x", "https://example.com"},
      {"", "https://example.com/a?b#c"},
      {"#", "https://example.com/a?b#c"},
      {"?", "https://example.com/a?b#c"},
  };
  for (const auto& [input, base] : other_bases) cases.push_back({input, base});
  return cases;
}

// Every host form across the schemes whose hosts differ: special, ftp, file and opaque.
std::vector<Case> host_matrix() {
  const char* hosts[] = {
      "example.com", "EXAMPLE.com.", "bücher.de", "xn--bcher-kva.de", "例え.テスト", "0x7f.1", "127.1",
      "0177.0.0.1", "2130706433", "[::1]", "[::ffff:1.2.3.4]", "1.2.3.4.5", "a.b.0x1", "ex%41mple.com",
      "%F0%9F%92%A9.la", "host_name", "a..b", "h:99", "u:p@h", "xn--ls8h.la",
  };
  const char* schemes[] = {"http", "ftp", "file", "sftp", "ws"};
  std::vector<Case> cases;
  for (const char* scheme : schemes) {
    for (const char* host : hosts) cases.push_back({std::string(scheme) + "://" + host + "/a b/%7e.iso?q=1", {}});
  }
  return cases;
}

// Where node's own IDNA code departs from UTS #46: ours must give the UTS #46 answer there.
struct KnownDifference {
  std::string_view input;
  std::string_view why;
};
constexpr KnownDifference kNodeDiffers[] = {
    {"http://1.ב/", "Bidi rule 1: in a domain with a right-to-left label, the label \"1\" starts with a digit"},
    {"http://1ב.com/", "Bidi rule 1: the label \"1ב\" starts with a digit"},
};

const KnownDifference* known_difference(const Case& c) {
  if (c.base) return nullptr;
  for (const auto& known : kNodeDiffers) {
    if (known.input == c.input) return &known;
  }
  return nullptr;
}

std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

constexpr const char* kNodeScript = R"js(
const fs = require('fs');
const keys = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
              'pathname', 'search', 'hash'];
const out = [];
for (const line of fs.readFileSync(process.argv[1], 'utf8').split('\n')) {
  if (line === '') continue;
  const [input, base] = JSON.parse(line);
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    const parts = {};
    for (const k of keys) parts[k] = url[k];
    out.push(JSON.stringify(parts));
  } catch (e) {
    out.push(JSON.stringify({failure: true}));
  }
}
fs.writeSync(1, out.join('\n') + '\n');
)js";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-url-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs node on the script with `input` as its argument, its output going to `output`.
int run_node(const std::filesystem::path& input, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = "node", flag = "-e", script = kNodeScript, file = input.string();
  std::vector<char*> argv = {program.data(), flag.data(), script.data(), file.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

nlohmann::json our_parts(const Case& c) {
  const auto url = c.base ? resolve(c.input, *c.base) : Url::parse(c.input);
  if (!url) return {{"failure", true}};
  return {
      {"href", url->href()},
      {"origin", url->origin()},
      {"protocol", url->protocol()},
      {"username", url->username()},
      {"password", url->password()},
      {"host", url->host()},
      {"hostname", url->hostname()},
      {"port", url->port() ? std::to_string(*url->port()) : std::string()},
      {"pathname", url->pathname()},
      {"search", url->search()},
      {"hash", url->hash()},
  };
}

TEST(UrlNode, AgreesWithNodeOnDownloadLinks) {
  if (!find_on_path("node")) GTEST_SKIP() << "node is not on PATH: the comparison with new URL() needs it";
  std::vector<Case> cases = hand_picked();
  for (auto& c : host_matrix()) cases.push_back(std::move(c));

  const TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto input_file = dir.path() / "inputs.jsonl";
  const auto output_file = dir.path() / "node.jsonl";
  {
    std::ofstream out(input_file, std::ios::binary);
    for (const auto& c : cases) {
      out << nlohmann::json::array({c.input, c.base ? nlohmann::json(*c.base) : nlohmann::json()}).dump() << '\n';
    }
  }
  ASSERT_EQ(run_node(input_file, output_file), 0) << "node failed; see its output above";

  std::ifstream in(output_file, std::ios::binary);
  std::string line;
  std::size_t index = 0;
  std::string report;
  int differing = 0;
  while (std::getline(in, line) && index < cases.size()) {
    const auto& c = cases[index++];
    const auto theirs = nlohmann::json::parse(line);
    const auto ours = our_parts(c);
    if (const auto* known = known_difference(c)) {
      EXPECT_EQ(ours, nlohmann::json({{"failure", true}})) << c.input << ": " << known->why;
      continue;
    }
    if (ours == theirs) continue;
    ++differing;
    report += "\n  input " + nlohmann::json(c.input).dump() + " base " +
              (c.base ? nlohmann::json(*c.base).dump() : "null") + "\n    ours " + ours.dump() +
              "\n    node " + theirs.dump();
  }
  EXPECT_EQ(index, cases.size()) << "node printed fewer results than inputs";
  EXPECT_EQ(differing, 0) << differing << " of " << cases.size() << " addresses differ:" << report;
}

}  // namespace
}  // namespace orvane::base
