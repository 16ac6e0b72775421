#pragma once

#include <filesystem>

namespace orvane::core {

// ORVANE_DATA_DIR when set and not empty (taken as is), else Quindel/ORVANE under the user's data
// folder, else under the temporary folder. Computed anew on every call.
std::filesystem::path data_dir();

// The Downloads folder with ORVANE appended, else ~/Downloads/ORVANE, else the temporary folder's
// ORVANE. Only computed; never created.
std::filesystem::path default_download_dir();

}  // namespace orvane::core
