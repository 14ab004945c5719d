// The one way the program writes and reads JSON text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace brisvane {

// Objects keep their members in the order written or read.
using Json = nlohmann::ordered_json;

enum class JsonLayout { Compact, Indented };

// `value` as JSON text: compact, or indented by two spaces per level; no final
// line feed. Inside strings <, > and & are written \u003c, \u003e and \u0026,
// U+2028 and U+2029 as escapes, and bytes that are not valid UTF-8 as U+FFFD.
std::string EncodeJson(const Json& value, JsonLayout layout = JsonLayout::Compact);

// One JSON value filling all of `text`; invalid UTF-8 becomes U+FFFD. On
// failure the error names what the reader found and where.
Result<Json> ParseJson(std::string_view text);

// "a string", "a number", ... for messages about a value of the wrong type.
std::string_view JsonTypeName(const Json& value);

} // namespace brisvane
