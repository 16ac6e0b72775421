/*
 * Gives log calls compile-time names to use as their target, so a mistyped name fails to compile
 * where a mistyped literal would go unnoticed. Each constant views a string literal, so it stays
 * valid for the whole run and needs no set-up before first use. "::" separates the levels, under
 * either the "orvaned" or the "orvane_core" root.
 */
#pragma once
// The log targets of the engine's modules, one place for each name.

#include <string_view>

namespace orvane::core::log_target {

inline constexpr std::string_view kArchive = "orvane_core::archive";
inline constexpr std::string_view kDaemon = "orvaned";
inline constexpr std::string_view kDownload = "orvane_core::download";
inline constexpr std::string_view kFtp = "orvane_core::ftp";
inline constexpr std::string_view kHelpers = "orvane_core::helpers";
inline constexpr std::string_view kLogins = "orvane_core::logins";
inline constexpr std::string_view kManager = "orvane_core::manager";
inline constexpr std::string_view kMedia = "orvane_core::media";
// Sits one level below kManager's text, so a prefix test for "orvane_core::manager" matches this
// one too.
inline constexpr std::string_view kScheduler = "orvane_core::manager::scheduler";
inline constexpr std::string_view kPower = "orvane_core::power";
inline constexpr std::string_view kPlugins = "orvane_core::plugins";
inline constexpr std::string_view kNet = "orvane_core::net";
inline constexpr std::string_view kPolicy = "orvane_core::policy";
inline constexpr std::string_view kProbe = "orvane_core::probe";
inline constexpr std::string_view kRest = "orvaned::rest";
inline constexpr std::string_view kQuota = "orvane_core::quota";
inline constexpr std::string_view kSync = "orvane_core::sync";
inline constexpr std::string_view kTask = "orvane_core::task";
inline constexpr std::string_view kStream = "orvane_core::stream";
inline constexpr std::string_view kTorrent = "orvane_core::torrent";

}  // namespace orvane::core::log_target
