#pragma once
// The redaction step for secret-named members ("password": "…", token=…, 'secret': …): a scanner
// rather than a pattern, so that no quoting, escaping or cut-off string can hide a value from it.

#include <string>

namespace orvane::log::detail {

// Replaces the value after every secret name followed by ":" or "=" with "***", whether the name
// and the value are quoted (double, single or escaped quotes), bare, objects or arrays. A value
// never runs past the next secret name: that name's value is masked in turn. Says whether `text`
// changed; masking the result again changes nothing.
bool mask_secret_members(std::string& text);

}  // namespace orvane::log::detail
