#pragma once
// A stand-in transfer for end-to-end tests of the engine's own behaviour (states, shutdown,
// resume), chosen only by ORVANE_TEST_TRANSFER="<size>:<bytes per second>". It writes a file of
// that size at that pace, resumes from what an earlier run wrote, passes its bytes through the
// job's limiters and stops when cancelled. No network is touched.

#include <memory>

#include "core/manager/transfer.hpp"

namespace orvane::daemon {

inline constexpr const char* kTestTransferVariable = "ORVANE_TEST_TRANSFER";

// None when the variable is unset or malformed.
std::shared_ptr<core::TransferRunner> test_transfer_from_environment();

}  // namespace orvane::daemon
