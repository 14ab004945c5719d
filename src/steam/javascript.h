// Texts written into the JavaScript that the page driver evaluates.
#pragma once

#include <string>
#include <string_view>

namespace brisvane::steam {

// `text` as a JavaScript string literal (a JSON string): quotes and
// backslashes escaped, control characters as \n, \t, \u00xx and friends, <, >,
// &, U+2028 and U+2029 as \u escapes, bytes that are not UTF-8 as U+FFFD.
// No text can end the literal early. Never fails.
std::string JsString(std::string_view text);

// `text` up to, not including, its first line feed; all of it when it has
// none. A carriage return before the line feed stays.
std::string_view FirstLine(std::string_view text);

} // namespace brisvane::steam
