#pragma once
// AES-128-CBC encryption for tests: what a packager would have written.

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "core/streams/segment.hpp"

namespace orvane::test {

// `plain` encrypted, with PKCS#7 padding, or raw whole blocks without it.
inline std::string aes128_cbc_encrypt(const std::string& plain, const core::streams::AesKey& key,
                                      const core::streams::Iv& iv, bool pad = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  const bool ok = EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                                    reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("encryption failed");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

}  // namespace orvane::test
