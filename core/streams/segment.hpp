#pragma once
// One segment of a plan turned into the bytes that belong in its track's part file: fetched (with
// its byte range) and, when it carries a key, decrypted with AES-128-CBC and unpadded.

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "async/asio.hpp"
#include "core/streams/plan.hpp"
#include "core/streams/request.hpp"
#include "proto/error.hpp"

namespace orvane::core::streams {

using AesKey = std::array<std::uint8_t, 16>;
// The download's keys by key address, filled before any segment is fetched and only read here.
using KeyCache = std::map<std::string, AesKey, std::less<>>;

// Decrypts `data` in place with AES-128 in CBC mode and removes its PKCS#7 padding by shortening
// it. False, with `data` unspecified, when it is not whole blocks or the padding is wrong.
bool decrypt_aes128_cbc(std::string& data, const AesKey& key, const Iv& iv);

// The segment's bytes: as fetched, or decrypted with the cached key of its key address. None when
// the download was cancelled.
boost::asio::awaitable<StreamOutcome<std::string>> fetch_segment(const StreamJob& job, const StreamSegment& segment,
                                                                 const KeyCache& keys);

}  // namespace orvane::core::streams
