#pragma once
// Minisign signatures over an update: Ed25519 over the BLAKE2b-512 hash of the file ("ED") or over
// the file itself (legacy "Ed"), and the global signature over the signature and its trusted
// comment. Keys and signatures come as the Base64 of their whole files.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::desktop::updater {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; "Ed" is the legacy form
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The Base64 of a key file or a signature file, decoded and read.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file);
std::expected<Signature, std::string> read_signature(std::string_view base64_file);

// The file's bytes fed in pieces: hashed for the prehashed form, kept whole for the legacy one.
class Verifier {
 public:
  Verifier(PublicKey key, Signature signature);
  ~Verifier();
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // False for a legacy signature: its check needs the whole file (verify_whole).
  bool streams() const { return signature_.prehashed; }
  void update(std::span<const std::uint8_t> bytes);
  // After every byte went through update().
  std::expected<void, std::string> finish() const;
  // The legacy form's check over the whole file, or the prehashed one over it.
  std::expected<void, std::string> verify_whole(std::span<const std::uint8_t> file) const;

  const Signature& signature() const { return signature_; }

 private:
  std::expected<void, std::string> check_signed(std::span<const std::uint8_t> message) const;

  PublicKey key_;
  Signature signature_;
  struct Hash;
  std::unique_ptr<Hash> hash_;
};

// The value of the trusted comment's "version:" field (fields are separated by tabs); none without.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace orvane::desktop::updater
