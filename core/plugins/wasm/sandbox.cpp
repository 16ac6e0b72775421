/*
 * Turns a plugin's bytes into a reusable module and runs one export of it at a time. Compiling
 * parses and validates the bytes, adds the fuel charges to the syntax tree, writes the tree back
 * to bytes and reads those into the interpreter's description, which then gets the size limits. A
 * call instantiates that description, places the input in the plugin's memory through the plugin's
 * own `alloc`, runs the export and copies out the range its packed result names. While the plugin
 * runs, its imports lead back into the same call object, which moves bytes between plugin memory
 * and the `SandboxHost`.
 */
#include "core/plugins/wasm/sandbox.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/cast.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/validator.h"

namespace orvane::plugins::wasm {

// Changed only while `compile_module` builds it, then handed out as pointer to const. Nothing
// belonging to a single call may be kept here, since calls share it.
struct CompiledModule {
  wabt::interp::ModuleDesc desc;
  // The start function, taken out of `desc` so that it runs after instantiation on the call's fuel.
  std::optional<wabt::Index> start;
  // Not empty: every instantiation fails with this cause (a limit the module's declarations break).
  std::string refusal;
  // Tells `trap_cause` that the last global is the fuel. Without it, a negative last global of the
  // plugin's own would be reported as spent fuel.
  bool metered = true;
};

namespace {

using wabt::interp::Store;
using wabt::interp::Trap;
using wabt::interp::Value;
using wabt::interp::Values;

// ---- fuel instrumentation ----

// What the charge itself executes, so that a tight loop pays for its own metering too.
constexpr std::uint64_t kChargeCost = 10;

// The instructions a function entry or loop header pays for: its list and the blocks nested in it,
// but not nested loops, which charge at their own header.
std::uint64_t straight_cost(const wabt::ExprList& list) {
  // A constant, a block holding two instructions and a drop cost 1 + (1 + 2) + 1 = 5. Both arms of
  // an `if` count although one runs, and a nested loop counts as 1.
  std::uint64_t n = 0;
  for (const wabt::Expr& e : list) {
    ++n;
    if (auto* block = wabt::dyn_cast<wabt::BlockExpr>(&e)) {
      n += straight_cost(block->block.exprs);
    } else if (auto* branch = wabt::dyn_cast<wabt::IfExpr>(&e)) {
      n += straight_cost(branch->true_.exprs) + straight_cost(branch->false_);
    }
  }
  return n;
}

// fuel -= cost; if (fuel < 0) unreachable;
wabt::ExprList charge(wabt::Index fuel, std::uint64_t cost) {
  wabt::ExprList out;
  out.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel, wabt::Location())));
  out.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(cost)));
  out.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
  out.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(fuel, wabt::Location())));
  out.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel, wabt::Location())));
  out.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(0)));
  out.push_back(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
  auto trap = std::make_unique<wabt::IfExpr>();
  trap->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());
  out.push_back(std::move(trap));
  return out;
}

// `charged` is true for a function body and a loop body. A branch to a loop lands at the start of
// its body, so a charge placed there is paid on every iteration; plain blocks and `if` arms are
// already in the enclosing sum.
void meter(wabt::ExprList& list, wabt::Index fuel, bool charged) {
  for (wabt::Expr& e : list) {
    if (auto* loop = wabt::dyn_cast<wabt::LoopExpr>(&e)) {
      meter(loop->block.exprs, fuel, true);
    } else if (auto* block = wabt::dyn_cast<wabt::BlockExpr>(&e)) {
      meter(block->block.exprs, fuel, false);
    } else if (auto* branch = wabt::dyn_cast<wabt::IfExpr>(&e)) {
      meter(branch->true_.exprs, fuel, false);
      meter(branch->false_, fuel, false);
    }
  }
  // Done after the walk, so the inserted `if` is not itself visited, and the cost is computed
  // before the splice, so the charge does not count its own instructions. A body of cost 5 pays 10
  // + 5 = 15, an empty one 10.
  if (charged) list.splice(list.begin(), charge(fuel, kChargeCost + straight_cost(list)));
}

// The global is appended last, so existing global indexes keep their meaning and `trap_cause` can
// find it at the back. Imported functions come first in `funcs` and have no body, hence the loop's
// starting index.
void add_fuel(wabt::Module& module) {
  const auto fuel = static_cast<wabt::Index>(module.globals.size());
  auto global = std::make_unique<wabt::GlobalModuleField>();
  global->global.type = wabt::Type::I64;
  global->global.mutable_ = true;
  global->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(wabt::Const::I64(kFuel)));
  module.AppendField(std::move(global));
  for (auto i = module.num_func_imports; i < module.funcs.size(); ++i) meter(module.funcs[i]->exprs, fuel, true);
}

// Gives a nonempty text even when no error was recorded, as a null module must come with a
// message.
std::string errors_text(const wabt::Errors& errors) {
  auto text = wabt::FormatErrorsToString(errors, wabt::Location::Type::Binary);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? std::string("invalid module") : text;
}

// An initial size over `max` makes every instantiation fail (the first such declaration is the
// cause); growth stops at `max`, so the grow instruction gives -1 there.
void cap(wabt::Limits& limits, std::uint64_t max, const char* what, const char* unit, std::string& refusal) {
  // 2000 initial pages against 1024 are refused here. Only an empty `refusal` is written, so an
  // earlier cause stays.
  if (limits.initial > max && refusal.empty()) {
    refusal = std::string("the ") + what + "'s initial size of " + std::to_string(limits.initial) + " " + unit +
              " is over the limit of " + std::to_string(max) + " " + unit;
  }
  // A smaller declared maximum is kept. A memory with 10 initial pages and no maximum may grow to
  // 1024.
  if (!limits.has_max || limits.max > max) {
    limits.max = max;
    limits.has_max = true;
  }
}

// A broken limit does not fail compilation: the module is still returned, and `Call::instantiate`
// reports the cause on each call.
void apply_limits(CompiledModule& compiled) {
  auto& desc = compiled.desc;
  if (desc.memories.size() > kMaxMemories || desc.tables.size() > kMaxTables) {
    compiled.refusal = "the module declares too many memories or tables";
  }
  for (auto& memory : desc.memories) cap(memory.type.limits, kMaxMemoryPages, "memory", "pages", compiled.refusal);
  for (auto& table : desc.tables) cap(table.type.limits, kMaxTableElements, "table", "elements", compiled.refusal);
  // Left in `desc`, the start function would run inside `Instantiate`, before `instance_` is set,
  // when neither `memory()` nor the fuel check in `trap_cause` could work.
  if (!desc.starts.empty()) {
    compiled.start = desc.starts.front().func_index;
    desc.starts.clear();
  }
}

// ---- one call ----

struct ImportRow {
  const char* name;
  std::vector<wabt::Type> params;
  std::vector<wabt::Type> results;
};

// The arguments are address and length for `http_get` and `log`, and a destination for `read`. The
// handlers index their parameters by these rows, so a changed row needs a changed handler.
const std::vector<ImportRow>& import_rows() {
  static const std::vector<ImportRow> rows{
      {"http_get", {wabt::Type::I32, wabt::Type::I32}, {wabt::Type::I32}},
      {"read", {wabt::Type::I32}, {}},
      {"log", {wabt::Type::I32, wabt::Type::I32}, {}},
  };
  return rows;
}

// Ten bytes at 65530 in a memory of one page read as "65530+10 >= max value 65536".
std::string range_error(std::uint64_t at, std::uint64_t length, std::uint64_t size) {
  return "out of bounds memory access: access at " + std::to_string(at) + "+" + std::to_string(length) +
         " >= max value " + std::to_string(size);
}

// Lives for one `call_export`. The host functions in `store_` capture `this`, so the object must
// stay in place while the plugin runs.
class Call {
 public:
  Call(const CompiledModule& compiled, SandboxHost& host) : compiled_(compiled), host_(host) {}

  CallOutcome run(const std::string& name, const std::string* input);

 private:
  CallOutcome failed(std::string cause) const { return {CallOutcome::Status::Failed, {}, std::move(cause)}; }
  CallOutcome bare(std::string text) const { return {CallOutcome::Status::FailedBare, {}, std::move(text)}; }

  std::optional<std::string> instantiate();
  wabt::interp::Func::Ptr host_function(const wabt::interp::ImportType& import);
  wabt::interp::Ref find_export(const std::string& name, wabt::ExternalKind kind) const;
  wabt::interp::Memory::Ptr memory();
  std::string trap_cause(const Trap::Ptr& trap);
  // The export as a function of that signature, or the failure's cause.
  std::optional<std::string> lookup(const std::string& name, const std::vector<wabt::Type>& params,
                                    const std::vector<wabt::Type>& results, wabt::interp::Func::Ptr& out);
  std::optional<std::string> invoke(const wabt::interp::Func::Ptr& func, const Values& params, Values& results);

  // Host-side memory access; a failure is the trap's text.
  std::optional<std::string> read_memory(std::uint32_t at, std::uint32_t length, std::string& out);
  std::optional<std::string> write_memory(std::uint32_t at, const std::string& bytes);

  wabt::Result on_http_get(const Values& params, Values& results, Trap::Ptr* trap);
  wabt::Result on_read(const Values& params, Trap::Ptr* trap);
  wabt::Result on_log(const Values& params, Trap::Ptr* trap);

  const CompiledModule& compiled_;
  SandboxHost& host_;
  // Declared before `module_` and `instance_`, so destroyed after them: wabt's pointers release
  // their roots in the store when they go.
  Store store_;
  wabt::interp::Module::Ptr module_;
  wabt::interp::Instance::Ptr instance_;
};

// Null for another module name, an unlisted function or an import that is not a function;
// `instantiate` turns that into "unknown import".
wabt::interp::Func::Ptr Call::host_function(const wabt::interp::ImportType& import) {
  if (import.module != "orvane" || import.type->kind != wabt::ExternalKind::Func) return {};
  for (const auto& row : import_rows()) {
    if (import.name != row.name) continue;
    wabt::interp::FuncType type(row.params, row.results);
    const std::string which = row.name;
    return wabt::interp::HostFunc::New(
        store_, type,
        [this, which](wabt::interp::Thread&, const Values& params, Values& results, Trap::Ptr* trap) {
          if (which == "http_get") return on_http_get(params, results, trap);
          if (which == "read") return on_read(params, trap);
          return on_log(params, trap);
        });
  }
  return {};
}

std::optional<std::string> Call::instantiate() {
  // Checked first, so that an oversized memory or table is refused before wabt allocates it.
  if (!compiled_.refusal.empty()) return compiled_.refusal;
  module_ = wabt::interp::Module::New(store_, compiled_.desc);
  wabt::interp::RefVec imports;
  for (const auto& import : module_->import_types()) {
    auto func = host_function(import);
    if (!func) return "unknown import \"" + import.module + "." + import.name + "\"";
    // `Instantiate` pairs imports by position, so the order of `import_types` must be kept.
    imports.push_back(func->self());
  }
  Trap::Ptr trap;
  instance_ = wabt::interp::Instance::Instantiate(store_, module_->self(), imports, &trap);
  if (!instance_) return trap ? trap->message() : std::string("instantiation failed");
  if (compiled_.start) {
    auto start = store_.UnsafeGet<wabt::interp::Func>(instance_->funcs()[*compiled_.start]);
    Values results;
    if (auto cause = invoke(start, {}, results)) return cause;
  }
  return std::nullopt;
}

// `exports()` runs parallel to `export_types()`, so one index serves both. The kind is compared
// too, because callers cast the reference without a check.
wabt::interp::Ref Call::find_export(const std::string& name, wabt::ExternalKind kind) const {
  const auto& types = module_->export_types();
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (types[i].name == name && types[i].type->kind == kind) return instance_->exports()[i];
  }
  return wabt::interp::Ref::Null;
}

// Found by its export name. Callers fetch size and data pointer anew at each access, since plugin
// code may have grown the memory and moved its bytes.
wabt::interp::Memory::Ptr Call::memory() {
  if (!instance_) return {};
  const auto ref = find_export("memory", wabt::ExternalKind::Memory);
  if (ref == wabt::interp::Ref::Null) return {};
  return store_.UnsafeGet<wabt::interp::Memory>(ref);
}

// A charge stores the reduced fuel before it traps: with 20 left and a cost of 35 the global holds
// -15, and the bare "unreachable" becomes "out of fuel". Traps with fuel left keep their own
// message.
std::string Call::trap_cause(const Trap::Ptr& trap) {
  if (compiled_.metered && instance_ && !instance_->globals().empty()) {
    auto fuel = store_.UnsafeGet<wabt::interp::Global>(instance_->globals().back());
    if (fuel->Get().Get<std::int64_t>() < 0) return "out of fuel";
  }
  return trap ? trap->message() : std::string("trap");
}

// Start function, `alloc` and the export all draw on the one fuel global of this instance; it is
// not refilled between them.
std::optional<std::string> Call::invoke(const wabt::interp::Func::Ptr& func, const Values& params, Values& results) {
  Trap::Ptr trap;
  if (wabt::Failed(func->Call(store_, params, results, &trap))) return trap_cause(trap);
  return std::nullopt;
}

std::optional<std::string> Call::lookup(const std::string& name, const std::vector<wabt::Type>& params,
                                        const std::vector<wabt::Type>& results, wabt::interp::Func::Ptr& out) {
  const auto ref = find_export(name, wabt::ExternalKind::Func);
  if (ref == wabt::interp::Ref::Null) return "the plugin has no export \"" + name + "\"";
  out = store_.UnsafeGet<wabt::interp::Func>(ref);
  const auto& type = out->type();
  // The exact match lets `run` pass its arguments and read element 0 of the results without
  // further checks.
  if (type.params != params || type.results != results) return "the export \"" + name + "\" has another signature";
  return std::nullopt;
}

std::optional<std::string> Call::read_memory(std::uint32_t at, std::uint32_t length, std::string& out) {
  auto mem = memory();
  if (!mem) return "no memory";
  // Summed in 64 bits: 4294967295 + 2 would wrap to 1 in 32 bits and pass. A range ending exactly
  // at the memory's size is allowed.
  if (std::uint64_t{at} + length > mem->ByteSize()) return range_error(at, length, mem->ByteSize());
  out.assign(reinterpret_cast<const char*>(mem->UnsafeData()) + at, length);
  return std::nullopt;
}

std::optional<std::string> Call::write_memory(std::uint32_t at, const std::string& bytes) {
  auto mem = memory();
  if (!mem) return "no memory";
  if (std::uint64_t{at} + bytes.size() > mem->ByteSize()) return range_error(at, bytes.size(), mem->ByteSize());
  std::copy(bytes.begin(), bytes.end(), mem->UnsafeData() + at);
  return std::nullopt;
}

wabt::Result Call::on_http_get(const Values& params, Values& results, Trap::Ptr* trap) {
  std::string address;
  // A longer address is cut, not refused: 70000 becomes 65536, and only the cut length must lie in
  // memory.
  const auto length = std::min(params[1].Get<std::uint32_t>(), kMaxHostText);
  if (auto error = read_memory(params[0].Get<std::uint32_t>(), length, address)) {
    *trap = Trap::New(store_, *error);
    return wabt::Result::Error;
  }
  // On success this is the body's length, which the plugin needs to make room before `read`, as
  // `read` is given no size.
  results[0] = Value::Make(host_.http_get(std::move(address)));
  return wabt::Result::Ok;
}

wabt::Result Call::on_read(const Values& params, Trap::Ptr* trap) {
  // The body is gone whether or not it fits.
  const std::string body = host_.take_body();
  if (auto error = write_memory(params[0].Get<std::uint32_t>(), body)) {
    *trap = Trap::New(store_, *error);
    return wabt::Result::Error;
  }
  return wabt::Result::Ok;
}

// The cut can split a UTF-8 character and the bytes are unchecked, so the host must accept invalid
// text.
wabt::Result Call::on_log(const Values& params, Trap::Ptr* trap) {
  std::string text;
  const auto length = std::min(params[1].Get<std::uint32_t>(), kMaxHostText);
  if (auto error = read_memory(params[0].Get<std::uint32_t>(), length, text)) {
    *trap = Trap::New(store_, *error);
    return wabt::Result::Error;
  }
  host_.log(std::move(text));
  return wabt::Result::Ok;
}

CallOutcome Call::run(const std::string& name, const std::string* input) {
  if (auto cause = instantiate()) return failed(std::move(*cause));
  Values results;
  if (input) {
    // Also keeps the casts of the size to 32 bits below from losing anything.
    if (input->size() > kMaxInput) return bare("input too large");
    wabt::interp::Func::Ptr alloc;
    if (auto cause = lookup("alloc", {wabt::Type::I32}, {wabt::Type::I32}, alloc)) return failed(std::move(*cause));
    Values pointer;
    if (auto cause = invoke(alloc, {Value::Make(static_cast<std::uint32_t>(input->size()))}, pointer)) {
      return failed(std::move(*cause));
    }
    const auto at = pointer[0].Get<std::uint32_t>();
    if (!memory()) return bare("the plugin exports no memory");
    // `alloc` may return any number, so its pointer is checked against the memory like any other.
    if (auto error = write_memory(at, *input)) return bare(std::move(*error));
    wabt::interp::Func::Ptr func;
    if (auto cause = lookup(name, {wabt::Type::I32, wabt::Type::I32}, {wabt::Type::I64}, func)) {
      return failed(std::move(*cause));
    }
    if (auto cause = invoke(func, {Value::Make(at), Value::Make(static_cast<std::uint32_t>(input->size()))}, results)) {
      return failed(std::move(*cause));
    }
  } else {
    wabt::interp::Func::Ptr func;
    if (auto cause = lookup(name, {}, {wabt::Type::I64}, func)) return failed(std::move(*cause));
    if (auto cause = invoke(func, {}, results)) return failed(std::move(*cause));
  }
  // The high half is the address, the low half the length: 0x0000040000000005 means 5 bytes at
  // 1024. Length 0 gives an empty output, but the address must still be in range.
  const auto packed = results[0].Get<std::uint64_t>();
  const auto length = static_cast<std::uint32_t>(packed & 0xffffffffu);
  const auto at = static_cast<std::uint32_t>(packed >> 32);
  if (length > kMaxOutput) return bare("output too large");
  if (!memory()) return bare("the plugin exports no memory");
  CallOutcome done;
  if (auto error = read_memory(at, length, done.output)) return bare(std::move(*error));
  return done;
}

}  // namespace

Compiled compile_module(const void* data, std::size_t size, bool metered) {
  const wabt::Features features;
  wabt::Errors errors;
  wabt::Module module;
  const wabt::ReadBinaryOptions read_options(features, nullptr, false, true, true);
  if (wabt::Failed(wabt::ReadBinaryIr("plugin", data, size, read_options, &errors, &module)) ||
      wabt::Failed(wabt::ValidateModule(&module, &errors, wabt::ValidateOptions(features)))) {
    return {nullptr, errors_text(errors)};
  }
  // Must follow validation: plugin code naming the index that the fuel global is about to get has
  // then been rejected as out of range, so it cannot refill its fuel.
  if (metered) add_fuel(module);
  wabt::MemoryStream stream;
  // The interpreter builds its description from bytes, not from the tree, so the instrumented tree
  // is written out and read again.
  if (wabt::Failed(wabt::WriteBinaryModule(&stream, &module, wabt::WriteBinaryOptions(features, false, false, false)))) {
    return {nullptr, "the module could not be prepared"};
  }
  auto compiled = std::make_shared<CompiledModule>();
  compiled->metered = metered;
  const auto& bytes = stream.output_buffer().data;
  if (wabt::Failed(wabt::interp::ReadBinaryInterp("plugin", bytes.data(), bytes.size(), read_options, &errors,
                                                  &compiled->desc))) {
    return {nullptr, errors_text(errors)};
  }
  apply_limits(*compiled);
  return {std::move(compiled), {}};
}

CallOutcome call_export(const CompiledModule& module, SandboxHost& host, const std::string& name,
                        const std::string* input) {
  Call call(module, host);
  return call.run(name, input);
}

}  // namespace orvane::plugins::wasm
