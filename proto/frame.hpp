#pragma once
// The local socket's framing: a 4-byte little-endian payload length, then one JSON text.

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvane::proto {

// Frames up to this many payload bytes are read and sent; a larger one ends a connection.
inline constexpr std::uint32_t kMaxFramePayload = 16 * 1024 * 1024;

using FrameHeader = std::array<unsigned char, 4>;

inline FrameHeader frame_header(std::size_t length) {
  return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}

inline std::uint32_t frame_length(const FrameHeader& h) {
  return h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
}

}  // namespace orvane::proto
