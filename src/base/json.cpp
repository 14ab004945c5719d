#include "base/json.h"

#include <limits>
#include <sstream>

#include "base/ascii.h"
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

Result<Json> ParseFirstJson(std::string_view text) {
  // Reading from a stream is nlohmann's way of stopping after one value.
  std::istringstream stream(ToValidUtf8(text));
  try {
    Json value;
    stream >> value;
    return value;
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

std::optional<size_t> MatchJsonKey(std::span<const std::string_view> keys, std::string_view name) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return i;
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualIgnoringCase(keys[i], name)) return i;
  }
  return std::nullopt;
}

namespace detail {
Error JsonTypeError(const Json& value, std::string_view expected) {
  return Error(fmt::format("{} is not {}", JsonTypeName(value), expected));
}
} // namespace detail

Error ReadJsonObject(const Json& value, std::initializer_list<JsonField> fields) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return detail::JsonTypeError(value, "an object");
  std::vector<std::string_view> keys;
  for (const JsonField& field : fields)
    keys.push_back(field.key);
  Error first;
  for (const auto& [key, member] : value.items()) {
    const std::optional<size_t> index = MatchJsonKey(keys, key);
    if (!index) continue;
    const JsonField& field = fields.begin()[*index];
    if (Error error = field.read(member); error && !first) {
      first = Wrap("member " + Quote(field.key), std::move(error));
    }
  }
  return first;
}

Error ReadJson(const Json& value, std::string& target) {
  if (value.is_null()) return Error();
  if (!value.is_string()) return detail::JsonTypeError(value, "a string");
  target = value.get<std::string>();
  return Error();
}

Error ReadJson(const Json& value, int64_t& target) {
  if (value.is_null()) return Error();
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    target = value.get<int64_t>();
    return Error();
  }
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    target = static_cast<int64_t>(value.get<uint64_t>());
    return Error();
  }
  if (value.is_number())
    return Error(fmt::format("{} is not a whole number in range", value.dump()));
  return detail::JsonTypeError(value, "a whole number");
}

} // namespace brisvane
