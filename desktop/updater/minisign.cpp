/*
 * Reads minisign public keys and signatures and checks an update against them with libsodium. Each
 * file arrives as Base64 of its text, is decoded and split into lines, and its binary line is cut
 * into algorithm, key id and payload. A Verifier then takes both: pieces go through update() and
 * finish() for a prehashed signature, while a legacy one needs verify_whole(). Both ways end in
 * the same check of two signatures, the second of which covers the trusted comment. The version in
 * that comment is therefore worth relying on only after a check has succeeded.
 */
#include "desktop/updater/minisign.hpp"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "base/base64.hpp"
#include "base/json/json.hpp"
#include "base/unicode.hpp"

namespace orvane::desktop::updater {

namespace {

void init_sodium() {
  static std::once_flag once;
  // sodium_init returns 1 when the library was already set up, so only a negative result is a
  // failure.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no random source at all: nothing here can work
  });
}

// The file's text from its Base64; the caller's texts on failure.
std::expected<std::string, std::string> decode_file(std::string_view base64) {
  auto bytes = base::base64_decode(base64);
  if (!bytes) return std::unexpected(std::string("Invalid symbol or padding in the Base64 text"));
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(fmt::format(
        "failed to decode base64 signature or key {}: the decoded text is not UTF-8; check that it is valid base64 "
        "and that it is the contents of the signature file made by the packaging tool",
        json::dump(json::Value(std::string(base64)))));
  }
  return std::move(*bytes);
}

// Lines without their "\r\n" or "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final newline adds no empty
  // line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

template <std::size_t N>
bool decode_exact(std::string_view base64, std::array<std::uint8_t, N>& out, std::string* prefix = nullptr,
                  std::size_t prefix_size = 0) {
  auto bytes = base::base64_decode(base64);
  // The exact length is required before copying, so the memcpy below stays within both buffers.
  if (!bytes || bytes->size() != prefix_size + N) return false;
  if (prefix) *prefix = bytes->substr(0, prefix_size);
  std::memcpy(out.data(), bytes->data() + prefix_size, N);
  return true;
}

}  // namespace

std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file) {
  auto text = decode_file(base64_file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto lines = lines_of(*text);
  // The key is on the second line; further lines are ignored.
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: ")) return std::unexpected(std::string(kInvalidEncoding));
  auto raw = base::base64_decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which is where the offsets 2 and 10
  // below come from.
  if (!raw || raw->size() != 42) return std::unexpected(std::string(kInvalidEncoding));
  if (raw->substr(0, 2) != "Ed") return std::unexpected(std::string(kUnsupportedAlgorithm));
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view base64_file) {
  auto text = decode_file(base64_file);
  if (!text) return std::unexpected(std::move(text.error()));
  auto lines = lines_of(*text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  // Four lines are needed: the untrusted comment, the signature, the trusted comment and the
  // global signature.
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string(kInvalidEncoding));
  }
  auto raw = base::base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return std::unexpected(std::string(kInvalidEncoding));
  Signature sig;
  // Case matters: "ED" signs the hash of the file, "Ed" the file itself.
  if (raw->substr(0, 2) == "ED") {
    sig.prehashed = true;
  } else if (raw->substr(0, 2) == "Ed") {
    sig.prehashed = false;
  } else {
    return std::unexpected(std::string(kUnexpectedAlgorithm));
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Copied into the signature, since the decoded text ends with this function. The prefix and line
  // ending are left out, because the global signature is checked over the comment's text alone.
  sig.trusted_comment = lines[2].substr(kTrusted.size());
  if (!decode_exact(lines[3], sig.global_signature)) return std::unexpected(std::string(kInvalidEncoding));
  return sig;
}

// Defined here so that the header needs nothing from libsodium.
struct Verifier::Hash {
  crypto_generichash_blake2b_state state;
};

Verifier::Verifier(PublicKey key, Signature signature)
    : key_(key), signature_(std::move(signature)), hash_(std::make_unique<Hash>()) {
  // Must come before the first hash call. The hash takes no key, and its 64-byte length has to
  // match the one finish() asks for.
  init_sodium();
  crypto_generichash_blake2b_init(&hash_->state, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
}

// Defaulted here and not in the header, because unique_ptr can delete a Hash only where the type
// is complete.
Verifier::~Verifier() = default;

void Verifier::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_blake2b_update(&hash_->state, bytes.data(), bytes.size());
}

std::expected<void, std::string> Verifier::check_signed(std::span<const std::uint8_t> message) const {
  // Compared first to give a clearer message for the wrong key. The id proves nothing by itself;
  // the signature checks below do.
  if (signature_.key_id != key_.key_id) return std::unexpected(std::string(kOtherKey));
  // `message` is the 64-byte digest for the prehashed form and the whole file for the legacy one.
  if (crypto_sign_verify_detached(signature_.signature.data(), message.data(), message.size(), key_.key.data()) != 0) {
    return std::unexpected(std::string(kVerificationFailed));
  }
  // The trusted comment is signed together with the signature.
  std::string global(reinterpret_cast<const char*>(signature_.signature.data()), signature_.signature.size());
  // The signed text is the 64 raw signature bytes followed directly by the comment, so a comment
  // moved over from another signature fails here.
  global += signature_.trusted_comment;
  if (crypto_sign_verify_detached(signature_.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key_.key.data()) != 0) {
    return std::unexpected(std::string(kVerificationFailed));
  }
  return {};
}

std::expected<void, std::string> Verifier::finish() const {
  // A legacy signature covers the file's bytes, not their hash, so the streamed state cannot
  // answer for it.
  if (!signature_.prehashed) return std::unexpected(std::string(kUnexpectedAlgorithm));
  // Finalizing alters the state. Working on a copy keeps this method const and lets it be called
  // again with the same result.
  auto copy = hash_->state;
  std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
  crypto_generichash_blake2b_final(&copy, digest.data(), digest.size());
  return check_signed(digest);
}

std::expected<void, std::string> Verifier::verify_whole(std::span<const std::uint8_t> file) const {
  if (!signature_.prehashed) return check_signed(file);
  std::array<std::uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest{};
  // Hashes the span afresh, so the result does not depend on what went through update().
  crypto_generichash_blake2b(digest.data(), digest.size(), file.data(), file.size(), nullptr, 0);
  return check_signed(digest);
}

// Takes the first field that begins with the name: "timestamp:1\tversion:2.1.0" gives "2.1.0". A
// bare "version:" gives an empty string, not none, and "xversion:1" does not match. No signature
// is checked here.
std::optional<std::string> signed_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    std::size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    // The last field has no tab after it, so it has been tested by now and the search ends.
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace orvane::desktop::updater
