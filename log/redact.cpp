#include "log/redact.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "log/secret_members.hpp"

namespace orvane::log {
namespace {

struct RuleText {
  std::string_view pattern;
  std::string_view rewrite;   // RE2 syntax: \1 is the first group
  std::string_view triggers;  // lower-case words joined by '|'; every match contains one of them
  int lookahead_group = 0;    // a final group that must match but stays in the text (RE2 has no (?=))
};

// Applied in this order, each to the result of the one before; secret-named members are masked
// after the first kUserInfoRules.
constexpr std::array<RuleText, 7> kRuleTexts{{
    // URL user information whose password holds "@" or "/": the last "@" before the host counts.
    // A password with "/" needs a non-digit before the first "/", so host:port/path@x is no login;
    // "]" is excluded there so an IPv6 literal with a port is not one either.
    {R"((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+:(?:[^/\s]*?|[^/\s\]]*[^/\s\]0-9][^/\s\]]*/\S*?)@([^/\s?#@]+(?:[/?#\s]|$)|[?#\s]|$))",
     R"(\1***@)", "://", 2},
    // URL user information, the plain form; also catches what the rule above declines (user:pw@/path).
    {R"((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+:[^/\s@]*@)", R"(\1***@)", "://"},
    // Secret-like query or form parameters.
    {R"((?i)([?&;](?:token|access_token|refresh_token|id_token|sig|signature|key|api_key|apikey|auth|password|passwd|pass|session|sessionid|sid|secret|code)=)[^&\s#]+)",
     R"(\1***)", "token|sig|key|auth|pass|session|sid|secret|code"},
    // OAuth client secrets, also as the first field of a form body or in "name: value" text.
    {R"((?i)\b(client_secret[ \t]*[:=][ \t]*)[^&\s#]+)", R"(\1***)", "client_secret"},
    // Cookie and authorization header values: the rest of the line.
    {R"((?i)\b(cookie|set-cookie|authorization|proxy-authorization)(\s*[:=]\s*)[^\r\n]+)",
     R"(\1\2***)", "cookie|authorization"},
    // API-key headers. Colon only: "api-key=" in a query must not swallow the rest of the line.
    {R"((?i)\b((?:x-)?api[-_]?key|x-(?:auth|access)-token)(\s*:\s*)[^\r\n]+)", R"(\1\2***)",
     "api-key|api_key|apikey|-token"},
    // Bearer and basic credentials outside a header line.
    {R"((?i)\b(bearer|basic)\s+[a-z0-9._~+/=-]{8,})", R"(\1 ***)", "bearer|basic"},
}};

constexpr std::size_t kUserInfoRules = 2;
constexpr int kMaxGroups = 4;  // whole match plus at most three groups per pattern
constexpr int kMaxPasses = 8;
using Submatch = re2::StringPiece;  // RE2's own string view type

struct RedactionRule {
  std::unique_ptr<RE2> regex;
  std::string_view rewrite;
  std::vector<std::string_view> triggers;
  int lookahead_group;
};

[[noreturn]] void broken_rule(std::string_view pattern, const std::string& error) {
  // The patterns are constants; a bad one is a programming error that the tests catch at once.
  std::fprintf(stderr, "redaction rule does not compile: %.*s: %s\n", static_cast<int>(pattern.size()),
               pattern.data(), error.c_str());
  std::abort();
}

std::vector<std::string_view> split_triggers(std::string_view words) {
  std::vector<std::string_view> out;
  while (!words.empty()) {
    const auto bar = words.find('|');
    out.push_back(words.substr(0, bar));
    words = bar == std::string_view::npos ? std::string_view{} : words.substr(bar + 1);
  }
  return out;
}

std::vector<RedactionRule> build_rules() {
  RE2::Options options;
  // Byte-wise matching: in UTF-8 mode an invalid byte ends a "[^\r\n]+" early and leaks the rest.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);

  std::vector<RedactionRule> rules;
  rules.reserve(kRuleTexts.size());
  for (const auto& text : kRuleTexts) {
    auto regex = std::make_unique<RE2>(text.pattern, options);
    std::string error;
    if (!regex->ok()) broken_rule(text.pattern, regex->error());
    if (!regex->CheckRewriteString(text.rewrite, &error)) broken_rule(text.pattern, error);
    if (regex->NumberOfCapturingGroups() + 1 > kMaxGroups) broken_rule(text.pattern, "too many groups");
    rules.push_back({std::move(regex), text.rewrite, split_triggers(text.triggers), text.lookahead_group});
  }
  return rules;
}

const std::vector<RedactionRule>& redaction_rules() {
  static const std::vector<RedactionRule> rules = build_rules();
  return rules;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Matching is ASCII case-insensitive only (Latin-1 mode), so this check is exact, never a guess.
bool may_match(const RedactionRule& rule, std::string_view text) {
  return std::ranges::any_of(rule.triggers, [text](std::string_view word) {
    return !std::ranges::search(text, word, {}, ascii_lower).empty();
  });
}

// Replaces every match, left to right and without overlap; says whether the text changed. Leaves
// `text` untouched (no copy) when the rule finds nothing.
bool replace_all(const RedactionRule& rule, std::string& text) {
  const RE2& regex = *rule.regex;
  const int groups = regex.NumberOfCapturingGroups() + 1;
  const std::string_view input(text);
  std::array<Submatch, kMaxGroups> match;
  std::string out;
  std::size_t pos = 0;
  bool matched = false;
  while (pos <= text.size() &&
         regex.Match(input, pos, text.size(), RE2::UNANCHORED, match.data(), groups)) {
    const std::size_t start = static_cast<std::size_t>(match[0].data() - text.data());
    std::size_t end = start + match[0].size();
    if (rule.lookahead_group != 0) end -= match[rule.lookahead_group].size();
    // No pattern consumes nothing; stopping here keeps a faulty one from looping forever.
    if (end == start) break;
    out.append(text, pos, start - pos);
    regex.Rewrite(&out, rule.rewrite, match.data(), groups);
    pos = end;
    matched = true;
  }
  if (!matched) return false;
  out.append(text, pos);
  if (out == text) return false;  // an already masked value, masked again
  text = std::move(out);
  return true;
}

bool apply_rules(std::string& text) {
  bool changed = false;
  const auto& rules = redaction_rules();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Secret members before the rules that mask to the end of a line: such a rule could take a
    // member's name and leave its value on the next line.
    if (i == kUserInfoRules) changed |= detail::mask_secret_members(text);
    if (may_match(rules[i], text)) changed |= replace_all(rules[i], text);
  }
  return changed;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string current(text);
  // A later rule can mask a value holding the blank or "/" that kept an earlier rule from matching
  // (x://u:"password":"a b"@h), so one pass is not always final: repeat until nothing changes.
  // The bound only guards against a faulty rule; texts settle within two passes.
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (!apply_rules(current)) break;
  }
  return current;
}

}  // namespace orvane::log
