#pragma once
// The conversion of a finished download to MP4 as the manager runs it ("media.convert"): in the
// background, one job per download at a time, its progress as "download.progress", its end as
// "media.converted". On success the row names the new file; the source file stays.

#include <memory>
#include <string>

#include "async/asio.hpp"
#include "proto/records.hpp"

namespace orvane::core {

class Manager;

// The downloads whose conversion runs, process-wide. `claim` is false when `id` is there already.
bool claim_conversion(const std::string& id);
void release_conversion(const std::string& id);

// One conversion of `download` (as read when it was asked for) to `target` ("mp4", "compress").
// Its id must have been claimed; the job releases it at its end, whatever the outcome. Start it as
// a task of its own.
boost::asio::awaitable<void> run_conversion(std::shared_ptr<Manager> manager, proto::Download download,
                                            std::string target);

}  // namespace orvane::core
