/*
 * Supplies compiled WebAssembly plugins and their log output to tests. fixture_plugin reads a
 * prebuilt .wasm file, compiles it and sets id and hosts by hand, while manifest_module writes a
 * small module byte by byte with the encoders in detail, so a test can give its manifest and
 * answer as plain text. PluginLog is one collector for the whole process: its first get() adds the
 * sink, and later records pile up behind a mutex. A test takes size() before the step it checks
 * and since() after it, so lines left by earlier tests do not count.
 */
#pragma once
// Plugins for the tests: the modules compiled from tests/core/plugins/wat, modules made here around
// a given manifest and answer, and the plugin log lines seen so far.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "core/plugins/runtime.hpp"
#include "core/plugins/wasm/sandbox.hpp"

namespace orvane::test {

inline std::string read_fixture_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no fixture " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A module compiled by the build from wat/<name>.wat.
inline std::string wat_fixture(const std::string& name) {
  return read_fixture_file(std::filesystem::path(ORVANE_PLUGIN_FIXTURES) / (name + ".wasm"));
}

// The module as a plugin with that id and those hosts, without asking its manifest.
inline core::plugins::PluginHandle fixture_plugin(const std::string& name, std::vector<std::string> hosts = {},
                                                  std::string id = "t") {
  const auto bytes = wat_fixture(name);
  auto compiled = plugins::wasm::compile_module(bytes.data(), bytes.size());
  // Compilation reports failure through a null module and an error text; throwing stops the test
  // here with the fixture's name.
  if (!compiled.module) throw std::runtime_error(name + ": " + compiled.error);
  core::plugins::LoadedPlugin plugin;
  plugin.info.id = std::move(id);
  plugin.info.hosts = std::move(hosts);
  plugin.module = compiled.module;
  return std::make_shared<const core::plugins::LoadedPlugin>(std::move(plugin));
}

namespace detail {
// Unsigned LEB128, low seven bits first: 300 becomes 0xac 0x02. The loop body runs once even for
// 0, which still takes one byte.
inline void uleb(std::string& out, std::uint64_t v) {
  do {
    std::uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v);
}
inline void sleb(std::string& out, std::int64_t v) {
  for (;;) {
    std::uint8_t byte = v & 0x7f;
    v >>= 7;
    // Signed LEB128 may stop only when bit 0x40 of the last byte agrees with the sign: 64 needs
    // 0xc0 0x00, since a lone 0x40 would read as -64.
    const bool done = (v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40));
    if (!done) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
    if (done) return;
  }
}
inline void section(std::string& out, char id, const std::string& body) {
  out.push_back(id);
  uleb(out, body.size());
  out += body;
}
inline std::string name(std::string_view text) {
  std::string out;
  uleb(out, text.size());
  out += text;
  return out;
}
inline std::string const_body(char opcode, std::int64_t value) {
  std::string code{'\0', opcode};  // no locals
  sleb(code, value);
  code.push_back('\x0b');
  std::string body;
  uleb(body, code.size());
  return body + code;
}
}  // namespace detail

// The manifest lies at 0, the answer here and alloc's fixed result at 0x10000, so each text has 32
// KiB before it runs into the next area.
inline constexpr std::uint32_t kAnswerAt = 0x8000;

// A module whose "manifest" returns `manifest` and whose "resolve" returns `answer` whatever its
// input (each under 32 KiB).
inline std::string manifest_module(std::string_view manifest, std::string_view answer = "[]") {
  using namespace detail;
  std::string m("\0asm\x01\0\0\0", 8);
  // Literals with zero bytes are built with an explicit length; without it the string would end at
  // the first zero.
  section(m, 1, std::string("\x03\x60\x00\x01\x7e\x60\x01\x7f\x01\x7f\x60\x02\x7f\x7f\x01\x7e", 16));
  section(m, 3, std::string("\x03\x00\x01\x02", 4));
  section(m, 5, std::string("\x01\x00\x03", 3));
  section(m, 7, std::string("\x04") + name("memory") + std::string("\x02\x00", 2) + name("manifest") +
                    std::string("\x00\x00", 2) + name("alloc") + std::string("\x00\x01", 2) + name("resolve") +
                    std::string("\x00\x02", 2));
  // Address in the high half, length in the low half: "[]" packs to 0x0000800000000002. The
  // manifest needs no packing, as its address is 0 and its size alone is the same value.
  const auto packed = (static_cast<std::int64_t>(kAnswerAt) << 32) | static_cast<std::int64_t>(answer.size());
  section(m, 10, "\x03" + const_body('\x42', static_cast<std::int64_t>(manifest.size())) + const_body('\x41', 0x10000) +
                     const_body('\x42', packed));
  std::string data("\x02", 1);
  for (auto [at, bytes] : {std::pair<std::int64_t, std::string_view>{0, manifest}, {kAnswerAt, answer}}) {
    data.push_back('\0');
    data.push_back('\x41');
    sleb(data, at);
    data.push_back('\x0b');
    uleb(data, bytes.size());
    data += bytes;
  }
  section(m, 11, data);
  return m;
}

// The records of the plugins' log target, kept from the first call on.
class PluginLog {
 public:
  struct Line {
    log::Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view key) const {
      for (const auto& [k, v] : fields) {
        if (k == key) return v;
      }
      return "<none>";
    }
  };

  static PluginLog& get() {
    static PluginLog log;
    // A static initialiser runs once, so repeated get() calls do not add a second sink that would
    // double each line.
    static const bool attached = [] {
      log::add_sink([](const log::Record& r) {
        if (r.target != core::log_target::kPlugins) return;
        Line line{r.level, std::string(r.message), {}};
        for (const auto& f : r.fields) line.fields.emplace_back(std::string(f.key), f.value);
        std::lock_guard guard(log.lock_);
        log.lines_.push_back(std::move(line));
      });
      return true;
    }();
    (void)attached;
    return log;
  }

  std::size_t size() {
    std::lock_guard guard(lock_);
    return lines_.size();
  }
  // The lines from `from` on.
  std::vector<Line> since(std::size_t from) {
    std::lock_guard guard(lock_);
    // A start past the end is clamped and gives an empty list instead of an invalid iterator.
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())), lines_.end()};
  }

 private:
  std::mutex lock_;
  std::vector<Line> lines_;
};

}  // namespace orvane::test
