#include "steam/devtools_messages.h"

#include <strings.h>

#include <fmt/format.h>

#include "base/json.h"
#include "steam/javascript.h"

namespace brisvane::steam {

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The member `key` of `object`, matched without regard to letter case; of
// several, the last wins, as if each overwrote the one before. Null when
// there is none or `object` is not an object.
const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [name, value] : object->items()) {
    if (sameKey(name, key)) found = &value;
  }
  return found;
}

// A member that must be a string when present and not null.
Result<std::string> text(const Json* object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string()) {
    return Fail(Error(fmt::format("\"{}\" is {}, not a string", key, JsonTypeName(*value))));
  }
  return value->get<std::string>();
}

// A member that must be an object when present; null stands for absent.
Result<const Json*> object(const Json* parent, std::string_view key) {
  const Json* value = member(parent, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_object()) {
    return Fail(Error(fmt::format("\"{}\" is {}, not an object", key, JsonTypeName(*value))));
  }
  return value;
}

// Spans of raw JSON text. They walk text that ParseJson has already
// accepted, so they check only that they stay inside it; containers are
// skipped by counting brackets, never by recursion.
size_t skipSpace(std::string_view text, size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

size_t skipString(std::string_view text, size_t at) {
  for (++at; at < text.size() && text[at] != '"'; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at + 1;
}

size_t skipValue(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skipString(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() &&
           std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos) {
      ++at;
    }
    return at;
  }
  int depth = 0;
  do {
    if (text[at] == '"') {
      at = skipString(text, at);
      continue;
    }
    if (text[at] == '{' || text[at] == '[') ++depth;
    if (text[at] == '}' || text[at] == ']') --depth;
    ++at;
  } while (depth > 0 && at < text.size());
  return at;
}

// The raw text of the member `key` of the object `text`, chosen as member()
// chooses; empty when there is none.
std::string_view rawMember(std::string_view text, std::string_view key) {
  size_t at = skipSpace(text, 0);
  if (at >= text.size() || text[at] != '{') return {};
  std::string_view found;
  at = skipSpace(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const size_t keyEnd = skipString(text, at);
    const Result<Json> name = ParseJson(text.substr(at, keyEnd - at));
    at = skipSpace(text, skipSpace(text, keyEnd) + 1); // past the colon
    const size_t valueEnd = skipValue(text, at);
    if (name && sameKey(name->get_ref<const std::string&>(), key)) {
      found = text.substr(at, valueEnd - at);
    }
    at = skipSpace(text, valueEnd);
    if (at < text.size() && text[at] == ',') at = skipSpace(text, at + 1);
  }
  return found;
}

} // namespace

Result<std::vector<target>> decodeTargets(std::string_view body) {
  TRY_ASSIGN(const Json list, ParseJson(body));
  std::vector<target> targets;
  if (list.is_null()) return targets;
  if (!list.is_array()) {
    return Fail(Error(fmt::format("expected an array, found {}", JsonTypeName(list))));
  }
  for (const Json& entry : list) {
    if (entry.is_null()) {
      targets.emplace_back();
      continue;
    }
    if (!entry.is_object()) {
      return Fail(Error(fmt::format("expected a record, found {}", JsonTypeName(entry))));
    }
    TRY_ASSIGN(std::string title, text(&entry, "title"));
    TRY_ASSIGN(std::string url, text(&entry, "webSocketDebuggerUrl"));
    targets.push_back({std::move(title), std::move(url)});
  }
  return targets;
}

std::string pickPage(const std::vector<target>& targets) {
  const target* shared = nullptr;
  for (const target& entry : targets) {
    if (entry.URL.empty()) continue;
    if (entry.Title == "SharedJSContext") return entry.URL;
    if (entry.Title == "SP" && shared == nullptr) shared = &entry;
  }
  return shared ? shared->URL : "";
}

std::string evaluateRequest(int64_t id, std::string_view expression) {
  // Written out rather than built as a Json object, so that the order of the
  // members is plain to see.
  return fmt::format(R"({{"id":{},"method":"Runtime.evaluate","params":{{"awaitPromise":true,)"
                     R"("expression":{},"returnByValue":true}}}})",
                     id, js(expression));
}

Result<cdpResponse> decodeResponse(std::string_view message) {
  TRY_ASSIGN(const Json document, ParseJson(message));
  if (!document.is_object()) {
    return Fail(Error(fmt::format("expected an object, found {}", JsonTypeName(document))));
  }
  cdpResponse response;
  if (const Json* id = member(&document, "id"); id != nullptr && !id->is_null()) {
    if (!id->is_number_integer() ||
        (id->is_number_unsigned() && id->get<uint64_t>() > uint64_t(INT64_MAX))) {
      return Fail(Error("\"id\" is not a whole number"));
    }
    response.ID = id->get<int64_t>();
  }
  TRY_ASSIGN(const Json* result, object(&document, "result"));
  if (result != nullptr) {
    cdpResult decoded;
    TRY_ASSIGN(const Json* remote, object(result, "result"));
    TRY_ASSIGN(decoded.Result.Type, text(remote, "type"));
    if (remote != nullptr) {
      decoded.Result.Value = rawMember(rawMember(rawMember(message, "result"), "result"), "value");
    }
    TRY_ASSIGN(const Json* details, object(result, "exceptionDetails"));
    if (details != nullptr) {
      cdpExceptionDetails exceptionDetails;
      TRY_ASSIGN(exceptionDetails.Text, text(details, "text"));
      TRY_ASSIGN(const Json* exception, object(details, "exception"));
      if (exception != nullptr) {
        TRY_ASSIGN(std::string description, text(exception, "description"));
        TRY_ASSIGN(std::string className, text(exception, "className"));
        exceptionDetails.Exception = cdpException{std::move(description), std::move(className)};
      }
      decoded.ExceptionDetails = std::move(exceptionDetails);
    }
    response.Result = std::move(decoded);
  }
  TRY_ASSIGN(const Json* error, object(&document, "error"));
  if (error != nullptr) {
    TRY_ASSIGN(std::string reason, text(error, "message"));
    response.Error = cdpError{std::move(reason)};
  }
  return response;
}

Result<std::string> replyOutcome(const cdpResponse& reply) {
  if (reply.Error) return Fail(Error("steam: " + reply.Error->Message));
  if (!reply.Result) return Fail(Error("steam: empty reply"));
  if (const auto& details = reply.Result->ExceptionDetails) {
    const std::string& description = details->Exception && !details->Exception->Description.empty()
                                         ? details->Exception->Description
                                         : details->Text;
    return Fail(Error::WithDetail(
        "steam: " + std::string(firstLine(description)),
        thrownException{details->Exception ? details->Exception->ClassName : ""}));
  }
  if (!reply.Result->Result.Value.empty()) return reply.Result->Result.Value;
  return std::string("null");
}

} // namespace brisvane::steam
