#include "base/json.h"

#include "base/utf8.h"

namespace brisvane {

namespace {

// These characters only ever stand inside strings in JSON text, so escaping
// them over the whole text is escaping them inside strings.
std::string escapeForEmbedding(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// nlohmann's messages begin with "[json.exception.parse_error.101] ": not for users.
std::string withoutExceptionTag(std::string message) {
  if (message.starts_with("[json.exception.")) {
    if (const size_t end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
  }
  return message;
}

} // namespace

std::string EncodeJson(const Json& value, JsonLayout layout) {
  const int indent = layout == JsonLayout::Indented ? 2 : -1;
  return escapeForEmbedding(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(ToValidUtf8(text));
  } catch (const Json::exception& error) {
    return Fail(Error(withoutExceptionTag(error.what())));
  }
}

std::string_view JsonTypeName(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null: return "null";
  case Json::value_t::object: return "an object";
  case Json::value_t::array: return "an array";
  case Json::value_t::string: return "a string";
  case Json::value_t::boolean: return "a boolean";
  case Json::value_t::binary: return "binary data";
  case Json::value_t::discarded: return "nothing";
  default: return "a number";
  }
}

} // namespace brisvane
