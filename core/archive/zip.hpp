#pragma once
// ZIP archives unpacked inside the engine. Every entry name must stay inside the folder, links are
// never created (one aiming outside refuses the archive), and the unpacked sizes must fit the free
// space before the first byte is written, so a small archive cannot fill the disk.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "proto/error.hpp"

namespace orvane::core {

// Unpacks `archive` into the existing `folder`. `room`: bytes free for it, none when unknown.
// A feature the reader lacks (encryption, a compression method) is Invalid "unsupported zip: ...",
// for the caller to hand the archive to an outside tool.
proto::Result<void> unpack_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                               std::optional<std::uint64_t> room);

}  // namespace orvane::core
