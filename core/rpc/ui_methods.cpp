/*
 * Checks a requested screen against a fixed list and passes it on as a `UiOpen` event, answering
 * ok once the event is emitted and without waiting for a screen to open.
 */
#include "core/rpc/ui_methods.hpp"

#include <algorithm>
#include <array>

#include "core/manager/manager.hpp"
#include "proto/params.hpp"

namespace orvane::core::rpc {
namespace {

namespace asio = boost::asio;

constexpr std::array<std::string_view, 5> kScreens{"add", "video", "batch", "grabber", "playlist"};

asio::awaitable<RpcResult> ui_open(std::shared_ptr<Manager> m, json::Value params) {
  auto p = read_params<proto::UiOpenParams>(params);
  if (!p) co_return std::unexpected(std::move(p.error()));
  // Names must match exactly: "Add" is refused where "add" is taken.
  if (std::find(kScreens.begin(), kScreens.end(), p->screen) == kScreens.end()) {
    co_return engine_error(proto::EngineError::invalid("unknown screen: " + p->screen));
  }
  m->emit(proto::event::UiOpen{std::move(p->screen), std::move(p->payload)});
  co_return ok_value();
}

constexpr std::array<MethodRow, 1> kUiRows{{
    {"ui.open", &ui_open},
}};

}  // namespace

MethodRows ui_methods() { return kUiRows; }

}  // namespace orvane::core::rpc
