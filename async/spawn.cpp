/*
 * Turns the exception that ended a task into text, wraps such text as an internal engine error,
 * and logs it under the task's name.
 */
#include "async/spawn.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvane::core {

std::string exception_text(const std::exception_ptr& error) {
  if (!error) return "no exception";
  try {
    // Rethrowing is how the exception behind the pointer is reached.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

proto::EngineError internal_error(const std::string& text) {
  return proto::EngineError::internal(text);
}

void log_task_failure(std::string_view task, const std::string& text, bool cleanup_failed) {
  log::error(log_target::kTask, cleanup_failed ? "clean-up after a failed task failed" : "task failed",
             {{"task", std::string(task)}, {"error", text}});
}

}  // namespace orvane::core
