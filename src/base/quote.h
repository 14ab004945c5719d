// Quoting of texts for messages and log lines: one rule everywhere.
#pragma once

#include <string>
#include <string_view>

namespace brisvane {

// `text` in double quotes, as the %q of the program's messages: backslash
// escapes for quotes, backslashes and non-printable characters (\n, \t and
// friends, \xHH for other controls and for bytes that are not valid UTF-8,
// \uHHHH or \UHHHHHHHH for other non-printable characters).
std::string Quote(std::string_view text);

// True when a log value must be quoted: it is empty, or holds a space, an
// equals sign, a double quote, a non-printable character or invalid UTF-8.
bool NeedsQuoting(std::string_view text);

// `text` bare, or Quote(text) when NeedsQuoting(text).
std::string QuoteIfNeeded(std::string_view text);

} // namespace brisvane
