/*
 * Matches a request's target against the registered patterns and settles path, guard and method,
 * in that order, before a handler runs. `decide` cuts off the query, lets `match` collect the
 * params, and returns either a ready answer or a pointer to the handler. That pointer leads into
 * the route table, which a later `add` may reallocate, so routes are registered before requests
 * are decided.
 */
#include "daemon/rest/router.hpp"

#include <algorithm>

#include <boost/beast/http/field.hpp>

namespace orvane::daemon::rest {
namespace {

using http::verb;

}  // namespace

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading "/" goes: "/a/b/" gives "a", "b" and "", and "/" gives a single empty
  // segment.
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Paths are keyed by the pattern's exact text, and the guard is kept from the first call for a
// pattern; later calls only append a method.
void Router::add(verb method, std::string_view pattern, Handler handler, std::optional<Access> guard) {
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const Path& p) { return p.pattern == pattern; });
  if (it == paths_.end()) {
    Path path{std::string(pattern), {}, std::move(guard), {}};
    for (auto segment : path_segments(pattern)) path.segments.emplace_back(segment);
    paths_.push_back(std::move(path));
    it = std::prev(paths_.end());
  }
  it->methods.push_back(Method{method, std::move(handler)});
}

const Router::Path* Router::match(std::string_view path, std::vector<std::string_view>& params) const {
  if (!path.starts_with('/')) return nullptr;
  const auto segments = path_segments(path);
  // The first fitting path in registration order wins, so a literal segment has to be registered
  // before a ":name" that would also take it.
  for (const auto& p : paths_) {
    if (p.segments.size() != segments.size()) continue;
    // An earlier candidate may have left params behind before it failed on a later segment.
    params.clear();
    bool same = true;
    for (std::size_t i = 0; i < segments.size() && same; ++i) {
      if (p.segments[i].starts_with(':')) {
        params.push_back(segments[i]);
      } else {
        same = p.segments[i] == segments[i];
      }
    }
    if (same) return &p;
  }
  params.clear();
  return nullptr;
}

std::string Router::allow_header(const Path& path) {
  std::string out;
  auto append = [&out](std::string_view name) {
    if (!out.empty()) out += ",";
    out += name;
  };
  for (const auto& m : path.methods) {
    const auto name = http::to_string(m.verb);
    append(std::string_view(name.data(), name.size()));
    if (m.verb == verb::get) append("HEAD");
  }
  return out;
}

std::string Router::allowed(std::string_view pattern) const {
  for (const auto& p : paths_) {
    if (p.pattern == pattern) return allow_header(p);
  }
  return {};
}

std::vector<std::pair<std::string, verb>> Router::routes() const {
  std::vector<std::pair<std::string, verb>> out;
  for (const auto& p : paths_) {
    for (const auto& m : p.methods) out.emplace_back(p.pattern, m.verb);
  }
  return out;
}

Decision Router::decide(const Request& request) const {
  Decision d;
  const std::string_view target(request.target().data(), request.target().size());
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  if (mark != std::string_view::npos) d.query = target.substr(mark + 1);
  const Path* p = match(path, d.params);
  if (!p) {
    d.answer = empty_response(http::status::not_found);
    return d;
  }
  if (p->guard) {
    // The guard runs before the method lookup, so a refused client never sees the Allow list.
    if (auto refusal = authorize_request(*p->guard, request)) {
      d.answer = std::move(*refusal);
      return d;
    }
  }
  // HEAD goes to the GET handler, which sees the request's own method.
  const verb wanted = request.method() == verb::head ? verb::get : request.method();
  auto m = std::find_if(p->methods.begin(), p->methods.end(), [&](const Method& x) { return x.verb == wanted; });
  if (m == p->methods.end()) {
    Response res = empty_response(http::status::method_not_allowed);
    res.set(http::field::allow, allow_header(*p));
    d.answer = std::move(res);
    return d;
  }
  d.handler = &m->handler;
  return d;
}

}  // namespace orvane::daemon::rest
