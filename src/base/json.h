// The one way the program writes and reads JSON text.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/quote.h"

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

// The first JSON value at the start of `text`, white space before it allowed;
// whatever follows it is not read. Invalid UTF-8 becomes U+FFFD. Fails as
// ParseJson does, also on empty text.
Result<Json> ParseFirstJson(std::string_view text);

// "a string", "a number", ... for messages about a value of the wrong type.
std::string_view JsonTypeName(const Json& value);

// The index of the key in `keys` that names the member `name`: one that
// matches exactly first, else one that matches when ASCII letter case is
// ignored; nullopt when none does.
std::optional<size_t> MatchJsonKey(std::span<const std::string_view> keys, std::string_view name);

// Reading JSON into records. Every reader leaves its target as it is for a
// null value, and fails with "<type> is not <expected>" for a value of the
// wrong type; the record reader names the member in front of that.

// One member of a record: its key and how to read a value into its field.
struct JsonField {
  std::string_view key;
  std::function<Error(const Json&)> read;
};

// Fills the fields from an object: each member goes to the field MatchJsonKey
// picks (a later member wins), members that match no field are skipped.
// Every member is tried; the first failure is returned.
Error ReadJsonObject(const Json& value, std::initializer_list<JsonField> fields);

Error ReadJson(const Json& value, std::string& target);
Error ReadJson(const Json& value, int64_t& target);
// Null gives no value.
template <class T> Error ReadJson(const Json& value, std::optional<T>& target);
// Null gives an empty list or map.
template <class T> Error ReadJson(const Json& value, std::vector<T>& target);
template <class T> Error ReadJson(const Json& value, std::map<std::string, T>& target);

// The field `target` under `key`, read with its ReadJson overload.
template <class T> JsonField Bind(std::string_view key, T& target) {
  return {key, [&target](const Json& value) { return ReadJson(value, target); }};
}

namespace detail {
Error JsonTypeError(const Json& value, std::string_view expected);
}

template <class T> Error ReadJson(const Json& value, std::optional<T>& target) {
  if (value.is_null()) {
    target.reset();
    return Error();
  }
  T read{};
  TRY(ReadJson(value, read));
  target = std::move(read);
  return Error();
}

template <class T> Error ReadJson(const Json& value, std::vector<T>& target) {
  if (value.is_null()) {
    target.clear();
    return Error();
  }
  if (!value.is_array()) return detail::JsonTypeError(value, "an array");
  std::vector<T> read(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (Error error = ReadJson(value[i], read[i])) {
      return Wrap(fmt::format("element {}", i), std::move(error));
    }
  }
  target = std::move(read);
  return Error();
}

template <class T> Error ReadJson(const Json& value, std::map<std::string, T>& target) {
  if (value.is_null()) {
    target.clear();
    return Error();
  }
  if (!value.is_object()) return detail::JsonTypeError(value, "an object");
  std::map<std::string, T> read;
  for (const auto& [key, member] : value.items()) {
    if (Error error = ReadJson(member, read[key])) {
      return Wrap("member " + Quote(key), std::move(error));
    }
  }
  target = std::move(read);
  return Error();
}

} // namespace brisvane
