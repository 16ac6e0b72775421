#pragma once
// Putting a finished file under its final name: the one way every kind of download (HTTP, media,
// streams) does it, so none can replace a file that appeared after its name was chosen.

#include <filesystem>
#include <string>

#include "platform/storage.hpp"

namespace orvane::core {

// Moves `from` into `dir` as `name`: over a file there when `overwrite`, else under the first
// free numbered name (the next one when a rename finds the name taken), never replacing a file
// that appeared meanwhile; across file systems by a copy under a work name that is then renamed
// into place and `from` deleted. Blocks on the disk: on the pool.
platform::FileResult<std::filesystem::path> place_final(const std::filesystem::path& from,
                                                        const std::filesystem::path& dir, const std::string& name,
                                                        bool overwrite);

}  // namespace orvane::core
