#include "steam/javascript.h"

#include "base/json.h"

namespace brisvane::steam {

// The program's JSON writer already escapes what a script literal must not
// hold bare; invalid UTF-8 becomes U+FFFD on the way into a JSON string.
std::string JsString(std::string_view text) { return EncodeJson(Json(std::string(text))); }

std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

} // namespace brisvane::steam
