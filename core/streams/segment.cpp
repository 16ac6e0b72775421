#include "core/streams/segment.hpp"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

namespace orvane::core::streams {
namespace {

constexpr std::size_t kBlock = 16;
// Whole blocks per cipher call, well inside its int length.
constexpr std::size_t kStep = std::size_t{1} << 30;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

proto::EngineError undecryptable() { return proto::EngineError::invalid("AES-128 segment did not decrypt"); }

// The length without the PKCS#7 padding, or none when the padding is wrong.
std::optional<std::size_t> unpadded_length(const std::string& plain) {
  if (plain.empty()) return std::nullopt;
  const auto n = static_cast<unsigned char>(plain.back());
  if (n == 0 || n > kBlock || n > plain.size()) return std::nullopt;
  for (std::size_t i = plain.size() - n; i < plain.size(); ++i) {
    if (static_cast<unsigned char>(plain[i]) != n) return std::nullopt;
  }
  return plain.size() - n;
}

}  // namespace

bool decrypt_aes128_cbc(std::string& data, const AesKey& key, const Iv& iv) {
  if (data.empty() || data.size() % kBlock != 0) return false;
  const std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) return false;
  // The padding is checked by us: OpenSSL's check would need a second buffer for the last block.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  for (std::size_t done = 0; done < data.size();) {
    const auto step = static_cast<int>(std::min(data.size() - done, kStep));
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), bytes + done, &written, bytes + done, step) != 1 || written != step) return false;
    done += static_cast<std::size_t>(step);
  }
  const auto length = unpadded_length(data);
  if (!length) return false;
  data.resize(*length);
  return true;
}

boost::asio::awaitable<StreamOutcome<std::string>> fetch_segment(const StreamJob& job, const StreamSegment& segment,
                                                                 const KeyCache& keys) {
  auto response = co_await stream_get(job, segment.url, segment.range, true);
  if (!response) co_return std::unexpected(response.error());
  if (!*response) co_return std::nullopt;
  auto body = std::move((*response)->body);
  if (!segment.key) co_return body;
  const auto key = keys.find(segment.key->url);
  // The download fills the cache before fetching; a missing key is that caller's fault, not the server's.
  if (key == keys.end()) co_return std::unexpected(proto::EngineError::invalid("no key fetched for an AES-128 segment"));
  if (!decrypt_aes128_cbc(body, key->second, segment.key->iv)) co_return std::unexpected(undecryptable());
  co_return body;
}

}  // namespace orvane::core::streams
