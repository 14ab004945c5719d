#include "base/json.h"

#include <charconv>
#include <cstring>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
// Boost.JSON's compiled part, in this one file of the program.
#include <boost/json/src.hpp>

#include "base/ascii.h"
#include "base/utf8.h"

namespace brisvane {

namespace {

enum class Whole { Text, FirstValue };
enum class Texts { Drop, Keep };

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

// Builds the value of one JSON text from the events of Boost.JSON's parser,
// which reads many times faster than nlohmann's own (a 16 MiB string: about
// 2 ms against 150), into nlohmann's value type, which the rest of the
// program uses. When asked, it also keeps the text of every object member:
// the parser tells no positions, so the builder follows the text alongside
// it. Every event stands for one token, and between tokens stand only white
// space, colons and commas, so the builder finds each token's end by looking
// at no more than the token itself.
//
// The values of the open arrays and objects wait on one stack until their
// container closes, which then takes them all at once: each container is
// allocated once at its final size, and small objects are not indexed at all.
class DomBuilder {
public:
  // Boost.JSON's parser calls its handler by these names.
  // NOLINTBEGIN(readability-identifier-naming)
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();

  DomBuilder(std::string_view text, Texts texts) : text_(text), texts_(texts) {}

  // The document's value, once the parser has read all of it.
  Json Take() { return std::move(values_.back().value); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code&) { return open(); }
  bool on_array_begin(boost::json::error_code&) { return open(); }
  bool on_object_end(size_t, boost::json::error_code&) {
    Frame frame = close();
    Json object(Json::value_t::object);
    Json::object_t& members = object.get_ref<Json::object_t&>();
    const size_t count = values_.size() - frame.first;
    members.reserve(count);
    std::vector<std::string_view> texts(texts_ == Texts::Keep ? count : 0);
    for (auto value = values_.begin() + static_cast<ptrdiff_t>(frame.first); value != values_.end();
         ++value) {
      auto [member, added] = members.emplace(std::move(value->key), std::move(value->value));
      // A later member of the same key replaces the earlier, as nlohmann's
      // reader has it.
      if (!added) member->second = std::move(value->value);
      if (!texts.empty()) texts[static_cast<size_t>(member - members.begin())] = value->text;
    }
    if (!texts.empty()) {
      texts.resize(members.size());
      members.SetTexts(std::move(texts));
    }
    finish(frame, std::move(object));
    return true;
  }
  bool on_array_end(size_t, boost::json::error_code&) {
    Frame frame = close();
    Json array(Json::value_t::array);
    Json::array_t& elements = array.get_ref<Json::array_t&>();
    elements.reserve(values_.size() - frame.first);
    for (auto value = values_.begin() + static_cast<ptrdiff_t>(frame.first); value != values_.end();
         ++value) {
      elements.push_back(std::move(value->value));
    }
    finish(frame, std::move(array));
    return true;
  }

  bool on_key_part(boost::json::string_view part, size_t, boost::json::error_code&) {
    key_.append(part.data(), part.size());
    return true;
  }
  bool on_key(boost::json::string_view part, size_t, boost::json::error_code&) {
    key_.append(part.data(), part.size());
    skipString(tokenStart());
    return true;
  }

  bool on_string_part(boost::json::string_view part, size_t, boost::json::error_code&) {
    string_.append(part.data(), part.size());
    return true;
  }
  bool on_string(boost::json::string_view part, size_t, boost::json::error_code&) {
    string_.append(part.data(), part.size());
    const size_t start = tokenStart();
    skipString(start);
    scalar(Json(std::move(string_)), start);
    string_.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(int64_t number, boost::json::string_view, boost::json::error_code&) {
    const size_t start = skipNumber();
    // nlohmann keeps a number without sign as unsigned; so does this reader.
    scalar(number >= 0 ? Json(static_cast<uint64_t>(number)) : Json(number), start);
    return true;
  }
  bool on_uint64(uint64_t number, boost::json::string_view, boost::json::error_code&) {
    scalar(Json(number), skipNumber());
    return true;
  }
  bool on_double(double number, boost::json::string_view, boost::json::error_code&) {
    const size_t start = skipNumber();
    // Read again from the text, correctly rounded as nlohmann's reader does:
    // this version of Boost may be a unit in the last place off.
    double exact = 0;
    const char* first = text_.data() + start;
    const char* last = text_.data() + position_;
    if (const auto [end, error] = std::from_chars(first, last, exact);
        error == std::errc() && end == last) {
      number = exact;
    }
    scalar(Json(number), start);
    return true;
  }
  bool on_bool(bool value, boost::json::error_code&) {
    const size_t start = tokenStart();
    position_ = start + (value ? 4 : 5);
    scalar(Json(value), start);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    const size_t start = tokenStart();
    position_ = start + 4;
    scalar(Json(nullptr), start);
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // NOLINTEND(readability-identifier-naming)
private:
  // A value read whose container is still open: its key when it is an
  // object's member, and its text.
  struct Pending {
    std::string key;
    Json value;
    std::string_view text;
  };

  // An open array or object: its key when it is a member, where its text
  // starts, and where its values start on the stack.
  struct Frame {
    std::string key;
    size_t start;
    size_t first;
  };

  // The start of the next token; the position moves there.
  size_t tokenStart() {
    while (position_ < text_.size()) {
      const char c = text_[position_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ':' && c != ',') break;
      ++position_;
    }
    return position_;
  }

  // Moves past the string whose opening quote is at `start`: to the first
  // quote after it that an even number of backslashes precedes.
  void skipString(size_t start) {
    size_t at = start + 1;
    for (;;) {
      const void* quote = std::memchr(text_.data() + at, '"', text_.size() - at);
      if (quote == nullptr) {
        position_ = text_.size();
        return;
      }
      const auto found = static_cast<size_t>(static_cast<const char*>(quote) - text_.data());
      size_t backslashes = 0;
      while (found - backslashes > start + 1 && text_[found - backslashes - 1] == '\\')
        ++backslashes;
      at = found + 1;
      if (backslashes % 2 == 0) break;
    }
    position_ = at;
  }

  size_t skipNumber() {
    const size_t start = tokenStart();
    while (position_ < text_.size() &&
           std::string_view("0123456789+-.eE").find(text_[position_]) != std::string_view::npos) {
      ++position_;
    }
    return start;
  }

  // A scalar starting at `start` and ending at the position.
  void scalar(Json&& value, size_t start) {
    values_.push_back(
        Pending{std::move(key_), std::move(value), text_.substr(start, position_ - start)});
    key_.clear();
  }

  bool open() {
    const size_t start = tokenStart();
    position_ = start + 1;
    frames_.push_back({std::move(key_), start, values_.size()});
    key_.clear();
    return true;
  }

  Frame close() {
    position_ = tokenStart() + 1;
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return frame;
  }

  // Replaces the closed container's values on the stack by the container.
  void finish(Frame& frame, Json&& container) {
    values_.erase(values_.begin() + static_cast<ptrdiff_t>(frame.first), values_.end());
    values_.push_back({std::move(frame.key), std::move(container),
                       text_.substr(frame.start, position_ - frame.start)});
  }

  std::string_view text_;
  Texts texts_;
  size_t position_ = 0; // just past the last token the parser reported
  std::vector<Pending> values_;
  std::vector<Frame> frames_;
  std::string key_; // the key of the member whose value comes next
  std::string string_;
};

// nlohmann's message for the error in `text`, so that every reading error is
// worded as it always was: a parse error with its line, column and what was
// read last. Only failed texts are read so.
std::string describeError(std::string_view text, Whole whole,
                          const boost::json::error_code& error) {
  class Recorder : public nlohmann::json_sax<Json> {
  public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(size_t, const std::string&,
                     const nlohmann::detail::exception& error) override {
      message = withoutExceptionTag(error.what());
      return false;
    }
    std::string message;
  } recorder;
  Json::sax_parse(text.begin(), text.end(), &recorder, Json::input_format_t::json,
                  whole == Whole::Text);
  if (!recorder.message.empty()) return recorder.message;
  return "parse error: " + error.message();
}

Result<Json> parse(std::string_view text, Whole whole, Texts texts, std::string* buffer) {
  // Bytes that are not UTF-8 become U+FFFD before the parser, which refuses them, sees them.
  if (!IsValidUtf8(text)) {
    *buffer = ToValidUtf8(text);
    text = *buffer;
  }
  boost::json::parse_options options;
  // The parser descends by recursion, so an unbounded depth would let a text
  // of nested brackets overflow the call stack.
  options.max_depth = kMaxJsonDepth;
  boost::json::basic_parser<DomBuilder> parser(options, text, texts);
  boost::json::error_code error;
  size_t read = parser.write_some(false, text.data(), text.size(), error);
  // Past the value the parser has taken the white space that follows it.
  if (!error && whole == Whole::Text && read != text.size()) {
    error = boost::json::error::extra_data;
  }
  if (error == boost::json::error::too_deep) {
    return Fail(Error(fmt::format("parse error: nested deeper than {} levels", kMaxJsonDepth)));
  }
  if (error) return Fail(Error(describeError(text, whole, error)));
  return parser.handler().Take();
}

Result<Json> parse(std::string_view text, Whole whole, Texts texts) {
  std::string buffer;
  return parse(text, whole, texts, &buffer);
}

} // namespace

std::string EncodeJson(const Json& value, JsonLayout layout) {
  const int indent = layout == JsonLayout::Indented ? 2 : -1;
  return escapeForEmbedding(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Result<Json> ParseJson(std::string_view text) { return parse(text, Whole::Text, Texts::Drop); }

Result<Json> ParseFirstJson(std::string_view text) {
  return parse(text, Whole::FirstValue, Texts::Drop);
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

Error JsonMemberError(std::string_view key, Error error) {
  if (!error) return error;
  return Wrap("member " + Quote(key), std::move(error));
}

Error DecodeJson(std::string_view text, const std::function<Error(const Json&)>& read) {
  // The members' texts point into `text`, or into `buffer` when it had to be
  // made valid UTF-8: both outlive the reading.
  std::string buffer;
  TRY_ASSIGN(const Json value, parse(text, Whole::Text, Texts::Keep, &buffer));
  return read(value);
}

} // namespace detail

Error ReadJsonObject(const Json& value, std::initializer_list<JsonField> fields) {
  if (value.is_null()) return Error();
  if (!value.is_object()) return detail::JsonTypeError(value, "an object");
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const JsonField& field : fields)
    keys.push_back(field.key);
  const Json::object_t& members = value.get_ref<const Json::object_t&>();
  Error first;
  for (auto member = members.begin(); member != members.end(); ++member) {
    const std::optional<size_t> index = MatchJsonKey(keys, member->first);
    if (!index) continue;
    const JsonField& field = fields.begin()[*index];
    if (Error error = field.read(member->second, members.TextOf(member)); error && !first) {
      first = std::move(error);
    }
  }
  return first;
}

JsonField BindRaw(std::string_view key, std::string& target) {
  return {key, [&target](const Json& value, std::string_view text) {
            target = text.empty() ? value.dump() : std::string(text);
            return Error();
          }};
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
