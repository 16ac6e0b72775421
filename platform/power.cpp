/*
 * Talks to logind through blocking D-Bus calls and to the kernel through a timer descriptor. Both
 * D-Bus helpers take the GLib lane lock first, then get the system bus and drop their reference to
 * it after the call. SystemPower keeps two descriptors between calls: the inhibitor, which holds
 * sleep off for as long as it is open, and the alarm timer, which is created once and then only
 * set again.
 */
#include "platform/power.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "platform/glib_lane.hpp"

namespace orvane::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// Takes over the error and frees it, so the caller must not use it afterwards.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus failure";
  if (error) g_error_free(error);
  return text;
}

// The system bus; GLib keeps one shared connection per process.
std::expected<GDBusConnection*, std::string> system_bus() {
  GError* error = nullptr;
  // The caller owns a reference to the shared connection and has to unref it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) return std::unexpected(take_message(error));
  return bus;
}

// Inhibit("sleep:idle", who, why, "block"): the lock lasts while the returned descriptor is open.
int take_inhibitor() {
  std::lock_guard lane(glib_lane());
  auto bus = system_bus();
  if (!bus) return -1;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      *bus, kLogind, kLogindPath, kLogindManager, "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", "ORVANE", "Downloads are running", "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &error);
  g_object_unref(*bus);
  int fd = -1;
  if (reply) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply carries an index into the descriptor list, not a descriptor. The list hands out a
    // duplicate, so ours stays open when the list is released below, and the caller has to close
    // it.
    if (fds) fd = g_unix_fd_list_get(fds, index, nullptr);
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  if (fds) g_object_unref(fds);
  return fd;
}

PowerResult call_logind(const char* method) {
  std::lock_guard lane(glib_lane());
  auto bus = system_bus();
  if (!bus) return std::unexpected(bus.error());
  GError* error = nullptr;
  // interactive = false: never ask the user for a password from a background engine.
  GVariant* reply = g_dbus_connection_call_sync(*bus, kLogind, kLogindPath, kLogindManager, method,
                                                g_variant_new("(b)", FALSE), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                                nullptr, &error);
  g_object_unref(*bus);
  if (!reply) return std::unexpected(take_message(error));
  g_variant_unref(reply);
  return {};
}

}  // namespace

SystemPower::SystemPower() = default;

SystemPower::~SystemPower() {
  // Closing the inhibitor lets the machine sleep again; closing the timer drops an alarm still
  // armed.
  if (inhibitor_fd_ >= 0) ::close(inhibitor_fd_);
  if (alarm_fd_ >= 0) ::close(alarm_fd_);
}

void SystemPower::keep_awake(bool on) {
  // A failed attempt leaves -1 here, so the next call with true tries again; while the lock is
  // held, further calls do nothing.
  if (on && inhibitor_fd_ < 0) inhibitor_fd_ = take_inhibitor();
  if (!on && inhibitor_fd_ >= 0) {
    ::close(inhibitor_fd_);
    inhibitor_fd_ = -1;
  }
}

PowerResult SystemPower::set_wake_alarm(std::optional<std::int64_t> due) {
  if (!alarm_tried_) {
    // Set before the attempt, so a failed creation is not repeated and later calls report the
    // stored error.
    alarm_tried_ = true;
    // Needs CAP_WAKE_ALARM; without it every arming reports why.
    alarm_fd_ = ::timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK);
    if (alarm_fd_ < 0) alarm_error_ = std::strerror(errno);
  }
  if (alarm_fd_ < 0) {
    // Without a timer nothing can be armed, so cancelling succeeds.
    if (!due) return {};
    return std::unexpected(alarm_error_);
  }
  itimerspec spec{};
  if (due) spec.it_value.tv_sec = static_cast<time_t>(*due);  // all zero disarms
  // The value is a point in time, not a delay, and each call replaces the alarm set before. A due
  // time of 0 disarms just as none does.
  if (::timerfd_settime(alarm_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return std::unexpected(std::strerror(errno));
  return {};
}

PowerResult SystemPower::request(PowerRequest request) {
  switch (request) {
    case PowerRequest::Suspend:
      return call_logind("Suspend");
    case PowerRequest::Hibernate:
      return call_logind("Hibernate");
    case PowerRequest::PowerOff:
      return call_logind("PowerOff");
  }
  return {};
}

}  // namespace orvane::platform
