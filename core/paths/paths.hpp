#pragma once

#include <filesystem>

#include "proto/error.hpp"

namespace orvane::core {

// ORVANE_DATA_DIR when set and not empty (taken as is), else Quindel/ORVANE under the user's data
// folder, else under the temporary folder. Computed anew on every call.
std::filesystem::path data_dir();

// Makes `dir` the engine's private data folder: created 0700 when missing, and it and everything in
// it narrowed to the user alone (folders 0700, files 0600). What was open to others is logged once.
proto::Result<void> prepare_data_dir(const std::filesystem::path& dir);

// The Downloads folder with ORVANE appended, else ~/Downloads/ORVANE, else the temporary folder's
// ORVANE. Only computed; never created.
std::filesystem::path default_download_dir();

}  // namespace orvane::core
