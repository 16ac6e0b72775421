/*
 * Builds the JavaScript that links a page to the program. The bridge script, filled in per window,
 * sends each command as token, command and JSON arguments separated by newlines, and turns an
 * "err" reply into a rejected promise. A handler joins its event's list only after the host
 * accepted the listen command, and removing the last one sends unlisten. Event scripts call the
 * deliver function, which drops calls with another token and runs a copy of the list, so handlers
 * may unsubscribe while it runs.
 */
#include "desktop/gtk/bridge_script.hpp"

#include "base/json/json.hpp"

namespace orvane::desktop::gtk {
namespace {

// Everything the page's own scripts could replace later is taken at document start.
constexpr std::string_view kScript = R"js((() => {
  'use strict';
  const token = @TOKEN@;
  const label = @LABEL@;
  const channel = window.webkit.messageHandlers.orvane;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const own = Object.prototype.hasOwnProperty;
  const handlers = new Map();

  const invoke = (cmd, args) => {
    let text;
    try {
      text = stringify(args === undefined || args === null ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(token + '\n' + String(cmd) + '\n' + text).then((reply) => {
      const answer = parse(reply);
      if (own.call(answer, 'err')) throw answer.err;
      return answer.ok;
    });
  };

  const listen = async (event, handler) => {
    event = String(event);
    await invoke('plugin:event|listen', { event });
    let list = handlers.get(event);
    if (!list) {
      list = [];
      handlers.set(event, list);
    }
    const entry = { handler };
    list.push(entry);
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      const now = handlers.get(event);
      if (!now) return;
      const at = now.indexOf(entry);
      if (at >= 0) now.splice(at, 1);
      if (now.length === 0) {
        handlers.delete(event);
        invoke('plugin:event|unlisten', { event }).catch(() => {});
      }
    };
  };

  Object.defineProperty(window, '__ORVANE_DELIVER__', {
    value: (from, event, text) => {
      if (from !== token) return;
      const list = handlers.get(event);
      if (!list) return;
      const payload = parse(text);
      for (const entry of list.slice()) {
        try {
          entry.handler(payload);
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    },
  });

  // A press on a drag region moves the window, a double press maximizes it; controls inside the
  // region keep their clicks.
  const controls = 'button, a, input, select, textarea, [role="button"], [contenteditable]';
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-orvane-drag-region]');
    if (!region) return;
    const control = e.target.closest(controls);
    if (control && region.contains(control) && control !== region) return;
    if (e.detail === 2) invoke('plugin:window|internal_toggle_maximize').catch(() => {});
    else if (e.detail === 1) invoke('plugin:window|start_dragging').catch(() => {});
  }, true);

  Object.defineProperty(window, '__ORVANE__', {
    value: Object.freeze({ label, invoke, listen }),
  });
})();
)js";

// JSON quoting and escaping make the text a complete JavaScript string literal, so quotes or
// newlines in it cannot end the literal early.
std::string js_string(std::string_view text) { return json::dump(json::Value(std::string(text))); }

// Replaces the first match only and does nothing when `key` is absent; each placeholder stands
// once in the template.
void replace(std::string& text, std::string_view key, const std::string& value) {
  auto at = text.find(key);
  if (at != std::string::npos) text.replace(at, key.size(), value);
}

}  // namespace

// The token goes in first, so a label that happened to contain the token's placeholder would stay
// as it is. The placeholders have no quotes around them in the template, because js_string brings
// its own.
std::string bridge_script(std::string_view label, std::string_view token) {
  std::string script(kScript);
  replace(script, "@TOKEN@", js_string(token));
  replace(script, "@LABEL@", js_string(label));
  return script;
}

std::string event_script(std::string_view token, std::string_view event, std::string_view payload_json) {
  std::string script = "window.__ORVANE_DELIVER__(";
  script += js_string(token);
  script += ',';
  script += js_string(event);
  script += ',';
  // The payload is already JSON but is encoded again as a string: {"a":1} travels as "{\"a\":1}".
  // The page parses it with the JSON.parse it saved at document start, and only when the event has
  // handlers.
  script += js_string(payload_json);
  script += ");";
  return script;
}

}  // namespace orvane::desktop::gtk
