/*
 * Converts events to and from JSON. On the way out, event_object() builds either form, the JSON
 * type passed to it deciding the member order, while append_event_value_text() writes the sorted
 * form straight from the event. On the way in, event_from_json_value() looks the kind's name up in
 * kEventTypes, and read_kind() turns the index found into the matching variant alternative.
 */
#include "proto/events.hpp"

#include "base/json/value_text.hpp"

namespace orvane::proto {
namespace {

template <class J>
J event_object(const Event& event) {
  return std::visit(
      [](const auto& e) {
        J object = J::object();
        // Set before the fields, so that "type" comes first in a JSON type that keeps insertion
        // order.
        object["type"] = std::string(e.kType);
        json::write_fields(object, e);
        return object;
      },
      event);
}

// Built from the variant itself, so entry i is the name of alternative i. Both event_type() and
// the reader depend on that match.
constexpr auto kEventTypes = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Event>::kType...};
}(std::make_index_sequence<std::variant_size_v<Event>>{});

// The alternative must be known at compile time, so `I` climbs from 0 until it equals `index`:
// index 2 reads a DownloadProgress.
template <std::size_t I = 0>
json::Read<Event> read_kind(std::size_t index, const json::Value& value) {
  if constexpr (I < std::variant_size_v<Event>) {
    if (index == I) {
      using Kind = std::variant_alternative_t<I, Event>;
      auto e = value.is_array() ? json::detail::read_by_position<Kind>(value.get_ref<const json::Value::array_t&>())
                                : json::read_record<Kind>(value);
      if (!e) return std::unexpected(std::move(e.error()));
      if constexpr (std::is_same_v<Kind, event::SettingsChanged>) {
        // A settings map is any JSON value in memory, but only an object on the wire.
        if (!e->values.is_object()) return std::unexpected(json::invalid_type(e->values, "a map"));
      }
      return Event(std::in_place_index<I>, std::move(*e));
    }
    return read_kind<I + 1>(index, value);
  } else {
    return std::unexpected(json::ReadError{"unknown event kind"});
  }
}

}  // namespace

std::string_view event_type(const Event& event) { return kEventTypes[event.index()]; }

json::Value event_to_json_value(const Event& event) { return event_object<json::Value>(event); }

void append_event_value_text(std::string& out, const Event& event) {
  std::visit(
      [&out, &event](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        constexpr std::string_view kType = "type";
        const auto& keys = json::detail::Plan<E>::get();
        const auto& text = json::detail::TextPlan<E>::get();
        constexpr std::size_t n = json::detail::TextPlan<E>::n;
        for (std::size_t k = 0; k < n; ++k) {
          // A member of that name would stand in for the kind: only the value writer knows which.
          if (keys.keys[keys.by_key[k]] == kType) {
            json::dump_to(out, event_to_json_value(event));
            return;
          }
        }
        const auto append_type = [&] {
          out += "\"type\":";
          json::append_string_text(out, E::kType);
        };
        out += '{';
        bool typed = false;
        for (std::size_t k = 0; k < n; ++k) {
          // Puts "type" before the first key that sorts after it. QuotaWarning gives limit, type,
          // used, window. The commas rely on prefix[k] opening with one for each k but 0, so one
          // is added by hand when "type" leads, as it does before "values".
          if (!typed && kType < keys.keys[keys.by_key[k]]) {
            if (k > 0) out += ',';
            append_type();
            typed = true;
            if (k == 0) out += ',';
          }
          out += text.prefix[k];
          text.append[k](out, e);
        }
        // Every key sorted before "type", as with `id` and `running` of QueueState, so it closes
        // the object.
        if (!typed) {
          if (n > 0) out += ',';
          append_type();
        }
        out += '}';
      },
      event);
}

void write_json(const Event& event, std::string& out) { json::dump_to(out, event_object<json::Ordered>(event)); }

std::string event_to_json_text(const Event& event) {
  std::string out;
  write_json(event, out);
  return out;
}

json::Read<Event> event_from_json_value(const json::Value& value) {
  const json::Value* tag = nullptr;
  json::Value rest;  // the array form's fields, after the tag
  if (value.is_object()) {
    auto it = value.find("type");
    if (it == value.end()) return std::unexpected(json::missing_field("type"));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(json::missing_field("type"));
    tag = &value.front();
    rest = json::Value::array();
    // Dropping the tag makes positions start at the kind's first field: ["queue.state",7,true]
    // leaves [7,true].
    rest.get_ref<json::Value::array_t&>().assign(value.begin() + 1, value.end());
  } else {
    return std::unexpected(json::invalid_type(value, "internally tagged enum Event"));
  }
  if (!tag->is_string()) return std::unexpected(json::invalid_type(*tag, "a string"));
  const auto& type = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kEventTypes.size(); ++i) {
    if (kEventTypes[i] != type) continue;
    json::EventEnumScope scope;
    // The object form is passed on whole, with "type" still among its members.
    return read_kind(i, value.is_array() ? rest : value);
  }
  return std::unexpected(json::unknown_variant(type, kEventTypes));
}

}  // namespace orvane::proto
