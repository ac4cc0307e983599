// Canonical JSON text for prompts: the compact writer whose characters models were trained on,
// and the re-spacing of compact JSON into the separators Python's json module writes.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ossel/base/json.h"

namespace ossel::stable_json {

// Compact JSON of a value: no white space, object members in their stored order (no sorting),
// integers in decimal, floats in the canonical float form (100.0, 0.00001, 1e-6, 1e16, 1.5e-7;
// NaN and infinities as null), strings escaped as json::append_quoted. Never fails.
std::string to_string(const json::Value& value);

// The same for an ordered map: members in ascending byte-wise key order.
std::string to_string(const std::map<std::string, json::Value>& members);

// Re-spaces JSON text in one pass: outside strings "," becomes ", " and ":" becomes ": ", and
// white space (space, tab, line feed, carriage return, form feed) is dropped; inside strings
// "\/" becomes "/" and a \u escape (a surrogate pair counting as one) of a character that is
// not a control character, '"' or '\' becomes the character's UTF-8 bytes. Every other escape,
// including a lone surrogate, stays as written. Meant for valid JSON; never fails.
std::string pythonize_json_separators(std::string_view json_text);

}  // namespace ossel::stable_json
