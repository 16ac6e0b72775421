#pragma once
// The WebAssembly sandbox of the plugins, on wabt's interpreter. wabt's headers do not compile as
// C++20, so this interface is plain C++17 and knows nothing of the engine: the caller brings the
// host functions' effects (`SandboxHost`) and turns the outcome into its own errors.
//
// A compiled module is validated once and, when metered, instrumented: one mutable i64 global holds
// the fuel, and every function entry and loop header subtracts the cost of the code that follows
// and traps once the fuel is below zero. Every call instantiates the module afresh in its own store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace orvane::plugins::wasm {

inline constexpr std::int64_t kFuel = 500'000'000;
inline constexpr std::uint64_t kMaxMemoryPages = 1024;  // 64 MiB of 64 KiB pages
// wabt allocates a table's elements at once: a huge declaration must fail, not exhaust memory.
inline constexpr std::uint64_t kMaxTableElements = 10'000'000;
inline constexpr std::size_t kMaxTables = 10'000;
inline constexpr std::size_t kMaxMemories = 10'000;
inline constexpr std::uint32_t kMaxHostText = 65'536;
inline constexpr std::uint32_t kMaxOutput = 1'048'576;
inline constexpr std::uint64_t kMaxInput = 2'147'483'647;

struct CompiledModule;

struct Compiled {
  std::shared_ptr<const CompiledModule> module;  // null on failure
  std::string error;                             // the compiler's message
};

// `metered` false only for measuring what the fuel costs.
Compiled compile_module(const void* data, std::size_t size, bool metered = true);

// What the imports of "orvane" do. The sandbox reads and writes the plugin's memory itself.
class SandboxHost {
 public:
  virtual ~SandboxHost() = default;
  // The address as raw bytes (at most kMaxHostText); the result goes back to the plugin.
  virtual std::int32_t http_get(std::string address) = 0;
  // Hands over the pending body and forgets it.
  virtual std::string take_body() = 0;
  virtual void log(std::string text) = 0;
};

struct CallOutcome {
  enum class Status : std::uint8_t {
    Ok,
    Failed,      // `text` is a cause, to be put after the plugin's id
    FailedBare,  // `text` is the whole error text
  };
  Status status = Status::Ok;
  std::string output;  // Ok
  std::string text;    // the failure
};

// Instantiates the module and calls `name`: with `input`, through `alloc` and (i32, i32) -> i64;
// without, as () -> i64. The packed result gives the output, copied out of the plugin's memory.
CallOutcome call_export(const CompiledModule& module, SandboxHost& host, const std::string& name,
                        const std::string* input);

}  // namespace orvane::plugins::wasm
