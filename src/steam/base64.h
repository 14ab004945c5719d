// Base64 text of bytes, for images that travel inside an expression.
#pragma once

#include <string>
#include <string_view>

namespace brisvane::steam {

// `bytes` in base64 with the standard alphabet ("+" and "/"), "=" padding
// and no line breaks.
std::string Base64(std::string_view bytes);

} // namespace brisvane::steam
