// The MPD document walk: presentation, periods, adaptation sets and representations, and the
// segments of the chosen ones.

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include <pugixml.hpp>

#include "base/decimal.hpp"
#include "base/unicode.hpp"
#include "core/streams/dash.hpp"
#include "core/streams/manifest_url.hpp"
#include "core/streams/variant.hpp"

namespace orvane::core::streams {
namespace {

using Node = pugi::xml_node;

// Fixed cost of one segment in the plan-size budget, besides its URL text.
constexpr std::uint64_t kSegmentCost = sizeof(StreamSegment);

// Elements match by local name, whatever their prefix.
std::string_view local_name(const Node& node) {
  // "mpd:Period" gives "Period". The view points into the document and is valid only while the
  // document lives.
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The first direct child in document order, or an empty node that tests false. An empty node has
// no children, so lookups can be chained without a check in between.
Node child(const Node& node, std::string_view name) {
  for (const auto& c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  }
  return {};
}

// Visits direct children only, in document order, and cannot be stopped early; a callback that can
// fail has to remember its own error.
template <class Each>
void for_each_child(const Node& node, std::string_view name, Each&& each) {
  for (const auto& c : node.children()) {
    if (c.type() == pugi::node_element && local_name(c) == name) each(c);
  }
}

// Attributes match by their unprefixed name only.
std::optional<std::string_view> attribute(const Node& node, const char* name) {
  const auto a = node.attribute(name);
  // A missing attribute is none, while one written as empty is an empty text; `list_segments`
  // tells the two apart.
  if (!a) return std::nullopt;
  return std::string_view(a.value());
}

// A missing attribute and one that does not parse as `T` both give none, so callers apply one
// default to both.
template <class T = std::uint64_t>
std::optional<T> decimal_attribute(const Node& node, const char* name) {
  auto text = attribute(node, name);
  if (!text) return std::nullopt;
  return base::parse_decimal<T>(*text);
}

// Any element named `name` below `root`, walked without recursion.
bool contains_element(const Node& root, std::string_view name) {
  // The nesting depth comes from the manifest, so a loop keeps stack use constant. The root itself
  // is tested too.
  Node node = root;
  while (node) {
    if (node.type() == pugi::node_element && local_name(node) == name) return true;
    // Goes down before it goes sideways. At a leaf the walk climbs until some ancestor has a next
    // sibling.
    if (auto first = node.first_child()) {
      node = first;
      continue;
    }
    while (node && node != root && !node.next_sibling()) node = node.parent();
    // Back at the root the subtree is finished; going on would leave it for the root's own
    // siblings.
    if (!node || node == root) break;
    node = node.next_sibling();
  }
  return false;
}

// An optional sign, then digits only, within 64 bits.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // `std::from_chars` takes a minus sign but no plus sign, so the plus is removed by hand.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "3x" is refused, not read as 3.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Counts toward 0 and saturates: NaN and negatives are 0.
std::uint64_t to_count(double value) {
  // Written as a negation because every comparison with NaN is false; `value <= 0` would let NaN
  // through.
  if (!(value > 0)) return 0;
  // The literal is 2^64, the first value that does not fit. Converting such a double to an integer
  // is undefined, so this test comes before the cast.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Called once for each level, from the presentation down to the representation, with each result
// as the base of the next. Only the first BaseURL counts, and a missing or empty one keeps the
// base unchanged.
proto::Result<base::Url> resolve_dash_base_url(const base::Url& base, const Node& element) {
  const auto base_url = child(element, "BaseURL");
  if (!base_url) return base;
  const std::string_view text = base_url.text().get();
  if (text.empty()) return base;
  return join_manifest_url(base, text);
}

// A representation with what is needed to choose it. The nodes are handles into the document,
// which must outlive them; the adaptation set is kept because segment information and the base URL
// are inherited through it.
struct RepresentationCandidate {
  Node adaptation;
  Node representation;
  std::string mime_type;
  std::uint64_t bandwidth = 0;
  std::uint32_t height = 0;
};

// The segments of one track as they are built, within the plan-size budget.
class SegmentSink {
 public:
  // Keeps a reference, so the track must outlive the sink.
  explicit SegmentSink(StreamTrack& track) : track_(track) {}
  proto::Result<void> add(std::string url, std::optional<ByteRange> range) {
    const auto cost = kSegmentCost + url.size();
    // Compared before subtracting, because the unsigned budget would wrap around. A refused
    // segment leaves the track and the budget as they were.
    if (cost > budget_) return std::unexpected(invalid_manifest("too many segments"));
    budget_ -= cost;
    track_.segments.push_back({std::move(url), range, std::nullopt});
    return {};
  }
  // A URL made from the manifest, resolved against the representation's base.
  proto::Result<void> add_reference(const base::Url& base, std::string_view reference,
                                    std::optional<ByteRange> range = std::nullopt) {
    auto url = join_manifest_url(base, reference);
    if (!url) return std::unexpected(url.error());
    // The budget is charged for the full resolved address, not for the shorter reference in the
    // manifest.
    return add(url->href(), range);
  }
  // Takes the segments of earlier periods off the budget, so that the limit holds for the joined
  // track and not for each period alone. The subtraction stops at 0.
  void charge(const StreamTrack& earlier) {
    for (const auto& s : earlier.segments) budget_ -= std::min(budget_, kSegmentCost + s.url.size());
  }

 private:
  StreamTrack& track_;
  std::uint64_t budget_ = kMaxTrackPlanBytes;
};

// The representation, its adaptation set and its period: where segment information is inherited.
struct Places {
  // The order is the priority: what the representation says wins over its set, and the set over
  // the period.
  std::array<Node, 3> nodes;

  // The attribute from the first SegmentTemplate that carries it.
  std::optional<std::string_view> template_attribute(const char* name) const {
    // Inheritance works attribute by attribute: `media` may come from the representation's
    // template while `timescale` comes from the adaptation set's.
    for (const auto& node : nodes) {
      if (auto t = child(node, "SegmentTemplate")) {
        if (auto value = attribute(t, name)) return value;
      }
    }
    return std::nullopt;
  }
  // Returns the nearest element as a whole, without merging it with those further out.
  Node first(std::string_view name) const {
    for (const auto& node : nodes) {
      if (auto found = child(node, name)) return found;
    }
    return {};
  }
};

// What is needed to fill in a template. It holds a reference and views into the document, so it
// must not outlive the call that builds it; `media` and `period_units` are set by
// `template_segments`.
struct TemplateContext {
  const base::Url& base;
  std::string_view id;
  std::uint64_t bandwidth;
  std::string_view media;
  std::optional<double> period_units;  // the period's length in timescale units, when known
};

// How many segments one S element stands for. `d` must not be 0, which the caller has checked.
std::uint64_t timeline_repeat(const Node& s, const TemplateContext& ctx, std::uint64_t time, std::uint64_t d) {
  const auto r = signed_decimal(attribute(s, "r").value_or(""));
  if (!r) return 1;
  // `r` counts the repeats after the first segment, so r=2 means 3 segments. Limiting it before
  // adding 1 keeps the result within `kMaxDashRun`.
  if (*r >= 0) return std::min<std::uint64_t>(static_cast<std::uint64_t>(*r), kMaxDashRun - 1) + 1;
  // A negative `r` fills the rest of the period; with an unknown length just the one segment is
  // certain.
  if (!ctx.period_units) return 1;
  const auto length = to_count(*ctx.period_units);
  if (time >= length) return 0;
  const auto left = length - time;
  // Rounds up so that a shorter last segment is included: length 100, time 10 and d 40 leave 90,
  // which gives 2 + 1 = 3.
  return left / d + (left % d != 0);
}

proto::Result<void> timeline_segments(const Node& timeline, const TemplateContext& ctx, std::uint64_t start_number,
                                      SegmentSink& sink) {
  std::uint64_t time = 0;
  std::uint64_t number = start_number;
  for (const auto& s : timeline.children()) {
    if (s.type() != pugi::node_element || local_name(s) != "S") continue;
    // Without `t` the element continues where the previous one ended, so `time` must carry over
    // between elements.
    if (auto t = decimal_attribute(s, "t")) time = *t;
    const auto d = decimal_attribute(s, "d");
    if (!d || *d == 0) return std::unexpected(invalid_manifest("S without d"));
    // This limit is for one S element; the sink's budget bounds the sum of them.
    const auto count = std::min(timeline_repeat(s, ctx, time, *d), kMaxDashRun);
    // Number and time move together: from number 5 and time 0, d=4 with r=1 gives (5, 0) and (6,
    // 4).
    for (std::uint64_t i = 0; i < count; ++i) {
      auto added = sink.add_reference(ctx.base, fill_dash_template(ctx.media, ctx.id, ctx.bandwidth, number, time));
      if (!added) return added;
      ++number;
      time += *d;
    }
  }
  return {};
}

proto::Result<void> template_segments(const Places& places, const TemplateContext& base_ctx,
                                      std::optional<double> period_seconds, SegmentSink& sink) {
  const auto media = places.template_attribute("media");
  if (!media) return std::unexpected(invalid_manifest("SegmentTemplate without media"));
  // A timescale that is missing, unreadable or 0 becomes 1, so units are then whole seconds.
  auto timescale = base::parse_decimal(places.template_attribute("timescale").value_or("")).value_or(1);
  if (timescale == 0) timescale = 1;
  const auto start_number = base::parse_decimal(places.template_attribute("startNumber").value_or("")).value_or(1);
  TemplateContext ctx = base_ctx;
  ctx.media = *media;
  // Brings the period's length into the units of `duration`, `t` and `d`, which the counts are
  // compared with.
  if (period_seconds) ctx.period_units = *period_seconds * static_cast<double>(timescale);
  // The initialization segment has to be added before any media segment, since the order in the
  // track is the order of the plan.
  if (auto init = places.template_attribute("initialization")) {
    auto added = sink.add_reference(ctx.base, fill_dash_template(*init, ctx.id, ctx.bandwidth, start_number, 0));
    if (!added) return added;
  }
  if (auto timeline = child(places.first("SegmentTemplate"), "SegmentTimeline")) {
    return timeline_segments(timeline, ctx, start_number, sink);
  }
  const auto duration = base::parse_decimal(places.template_attribute("duration").value_or(""));
  // Without a timeline the count comes from a division, so a duration of 0 is refused as well.
  if (!duration || *duration == 0) return std::unexpected(invalid_manifest("SegmentTemplate without duration"));
  if (!ctx.period_units) return std::unexpected(invalid_manifest("unknown duration"));
  // A period of 10 s with timescale 1000 and duration 4000 gives 10000 / 4000 = 2.5, rounded up to
  // 3 segments.
  const auto count = std::min(to_count(std::ceil(*ctx.period_units / static_cast<double>(*duration))), kMaxDashRun);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto added = sink.add_reference(ctx.base, fill_dash_template(ctx.media, ctx.id, ctx.bandwidth, start_number + i, 0));
    if (!added) return added;
  }
  return {};
}

proto::Result<void> list_segments(const Node& list, const base::Url& base, SegmentSink& sink) {
  if (auto init = child(list, "Initialization")) {
    const auto range = read_dash_byte_range(attribute(init, "range").value_or(""));
    // Without `sourceURL` the initialization data is a byte range of the representation's own
    // address.
    auto added = attribute(init, "sourceURL") ? sink.add_reference(base, *attribute(init, "sourceURL"), range)
                                              : sink.add(base.href(), range);
    if (!added) return added;
  }
  proto::Result<void> result;
  for_each_child(list, "SegmentURL", [&](const Node& segment) {
    // The walk cannot be stopped, so after a failure the remaining elements are passed over and
    // the first error is kept.
    if (!result) return;
    const auto range = read_dash_byte_range(attribute(segment, "mediaRange").value_or(""));
    const auto media = attribute(segment, "media");
    result = media ? sink.add_reference(base, *media, range) : sink.add(base.href(), range);
  });
  return result;
}

proto::Result<StreamTrack> dash_segments(const RepresentationCandidate& candidate, const base::Url& period_base,
                                         const Node& period, std::optional<double> period_seconds, bool audio,
                                         const StreamTrack* earlier) {
  // The base is resolved through the adaptation set before the representation, as the inner
  // address may be relative to the outer one.
  auto set_base = resolve_dash_base_url(period_base, candidate.adaptation);
  if (!set_base) return std::unexpected(set_base.error());
  auto base = resolve_dash_base_url(*set_base, candidate.representation);
  if (!base) return std::unexpected(base.error());
  StreamTrack track;
  track.audio = audio;
  // WebM is recognised by the MIME type for both kinds; otherwise the kind decides between "m4a"
  // and "mp4".
  track.container = candidate.mime_type.find("webm") != std::string::npos ? "webm" : audio ? "m4a" : "mp4";
  SegmentSink sink(track);
  // Must come before the first segment is added, or this period would start with a full budget.
  if (earlier) sink.charge(*earlier);
  const Places places{{candidate.representation, candidate.adaptation, period}};
  const std::string_view id = attribute(candidate.representation, "id").value_or("");
  proto::Result<void> built;
  if (places.first("SegmentTemplate")) {
    built = template_segments(places, {*base, id, candidate.bandwidth, {}, std::nullopt}, period_seconds, sink);
  } else if (auto list = places.first("SegmentList")) {
    built = list_segments(list, *base, sink);
  } else {
    // Without a template or a list, the base address itself is the one segment of the track.
    built = sink.add(base->href(), std::nullopt);
  }
  if (!built) return std::unexpected(built.error());
  return track;
}

struct PeriodCandidates {
  std::vector<RepresentationCandidate> video;
  std::vector<RepresentationCandidate> audio;
};

PeriodCandidates period_candidates(const Node& period) {
  PeriodCandidates found;
  for_each_child(period, "AdaptationSet", [&](const Node& set) {
    for_each_child(set, "Representation", [&](const Node& rep) {
      RepresentationCandidate c{set, rep, {}, 0, 0};
      // The representation's own MIME type wins over that of its set.
      c.mime_type = std::string(attribute(rep, "mimeType").value_or(attribute(set, "mimeType").value_or("")));
      // An unknown bandwidth or height is kept as 0, so the representation remains a candidate.
      c.bandwidth = decimal_attribute(rep, "bandwidth").value_or(0);
      c.height = decimal_attribute<std::uint32_t>(rep, "height").value_or(0);
      // Without `contentType` the part of the MIME type before the slash decides: "audio/mp4"
      // gives "audio". Other kinds, such as text, are left out.
      const auto kind = attribute(set, "contentType").value_or(std::string_view(c.mime_type).substr(0, c.mime_type.find('/')));
      // `kind` may be a view of `c.mime_type`, so it has to be compared before `c` is moved.
      if (kind == "video") {
        found.video.push_back(std::move(c));
      } else if (kind == "audio") {
        found.audio.push_back(std::move(c));
      }
    });
  });
  return found;
}

// The greatest bandwidth, the last of equal ones.
const RepresentationCandidate* best_audio(const std::vector<RepresentationCandidate>& audio) {
  // Stays null for an empty list, which tells `read_period` that the period has no audio.
  const RepresentationCandidate* best = nullptr;
  for (const auto& c : audio) {
    if (!best || c.bandwidth >= best->bandwidth) best = &c;
  }
  return best;
}

std::optional<double> period_duration(const std::vector<Node>& periods, std::size_t i,
                                      std::optional<double> presentation) {
  // The period's own duration comes first. Otherwise the period ends at the next one's start, or
  // with the presentation when that start is missing or unreadable.
  if (auto own = parse_iso8601_duration(attribute(periods[i], "duration").value_or(""))) return own;
  std::optional<double> end = presentation;
  if (i + 1 < periods.size()) {
    if (auto next = parse_iso8601_duration(attribute(periods[i + 1], "start").value_or(""))) end = next;
  }
  if (!end) return std::nullopt;
  // A period starting at 30 s in a presentation of 50 s lasts 20 s. A missing start counts as 0,
  // and a negative result later counts as length 0 in `to_count`.
  return *end - parse_iso8601_duration(attribute(periods[i], "start").value_or("")).value_or(0);
}

// Adds the period's track to the plan: to the track of the same kind, else at the end.
proto::Result<void> add_track(std::vector<StreamTrack>& plan, const RepresentationCandidate& candidate,
                              const base::Url& period_base, const Node& period, std::optional<double> seconds,
                              bool audio) {
  // The plan has at most one track of each kind, because tracks are added only here.
  StreamTrack* same = nullptr;
  for (auto& track : plan) {
    if (track.audio == audio) same = &track;
  }
  auto track = dash_segments(candidate, period_base, period, seconds, audio, same);
  if (!track) return std::unexpected(track.error());
  if (!same) {
    plan.push_back(std::move(*track));
    return {};
  }
  // Appending keeps the periods in playing order. `same` points into `plan`, so nothing may be
  // pushed to `plan` before this.
  same->segments.insert(same->segments.end(), std::make_move_iterator(track->segments.begin()),
                        std::make_move_iterator(track->segments.end()));
  return {};
}

proto::Result<void> read_period(std::vector<StreamTrack>& plan, const Node& period, const base::Url& period_base,
                                std::optional<double> seconds, std::optional<std::uint32_t> max_height) {
  const auto found = period_candidates(period);
  if (!found.video.empty()) {
    std::vector<VariantCandidate> pairs;
    // Filled in the same order as `found.video`, because the chosen index is used on that list.
    // The list is not empty here, which reading `*chosen` relies on.
    for (const auto& c : found.video) pairs.push_back({c.height, c.bandwidth});
    const auto chosen = choose_variant(pairs, max_height);
    auto added = add_track(plan, found.video[*chosen], period_base, period, seconds, false);
    if (!added) return added;
  }
  if (const auto* audio = best_audio(found.audio)) return add_track(plan, *audio, period_base, period, seconds, true);
  // A period without audio or video is no error by itself; `parse_dash_manifest` refuses only a
  // plan that ends up empty.
  return {};
}

proto::Result<pugi::xml_node> load_document(pugi::xml_document& document, std::string_view text) {
  // The default options drop the document type declaration, so `parse_doctype` is needed for the
  // loop below to find one.
  const auto loaded = document.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype);
  if (!loaded) return std::unexpected(invalid_manifest("not XML"));
  for (const auto& node : document.children()) {
    // A document type declaration can define entities; such a document counts as not XML.
    if (node.type() == pugi::node_doctype) return std::unexpected(invalid_manifest("not XML"));
  }
  // Empty when there is no root element; the caller's test of the name then refuses the document.
  return document.document_element();
}

}  // namespace

proto::Result<std::vector<StreamTrack>> parse_dash_manifest(std::string_view text, const base::Url& manifest_url,
                                                            std::optional<std::uint32_t> max_height) {
  // Owns the memory behind every node and view used below, so it has to live until the plan is
  // built. The plan holds its own strings.
  pugi::xml_document document;
  auto root = load_document(document, text);
  if (!root) return std::unexpected(root.error());
  if (local_name(*root) != "MPD") return std::unexpected(invalid_manifest("not a DASH manifest"));
  if (attribute(*root, "type") == "dynamic") return std::unexpected(proto::EngineError::live_stream());
  // Looks through the whole document, so protection on a representation that would not be chosen
  // also refuses the manifest.
  if (contains_element(*root, "ContentProtection")) return std::unexpected(proto::EngineError::drm_protected());
  std::vector<Node> periods;
  // Collected first because the length of a period may depend on the start of the next.
  for_each_child(*root, "Period", [&](const Node& p) { periods.push_back(p); });
  if (periods.empty()) return std::unexpected(invalid_manifest("no Period"));
  const auto presentation = parse_iso8601_duration(attribute(*root, "mediaPresentationDuration").value_or(""));
  auto presentation_base = resolve_dash_base_url(manifest_url, *root);
  if (!presentation_base) return std::unexpected(presentation_base.error());
  std::vector<StreamTrack> plan;
  for (std::size_t i = 0; i < periods.size(); ++i) {
    auto period_base = resolve_dash_base_url(*presentation_base, periods[i]);
    if (!period_base) return std::unexpected(period_base.error());
    auto read = read_period(plan, periods[i], *period_base, period_duration(periods, i, presentation), max_height);
    if (!read) return std::unexpected(read.error());
  }
  if (plan.empty()) return std::unexpected(invalid_manifest("no audio or video"));
  return plan;
}

}  // namespace orvane::core::streams
