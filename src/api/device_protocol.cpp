#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "api/client.h"

namespace brisvane::api {

namespace {

// The install id as one path segment: "/" and everything outside the safe
// set escaped.
std::string escapeSegment(std::string_view text) {
  static constexpr std::string_view kSafe = "-._~$&+:=@";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x80 && std::isalnum(byte)) || kSafe.find(c) != std::string_view::npos) {
      escaped += c;
    } else {
      escaped += fmt::format("%{:02X}", byte);
    }
  }
  return escaped;
}

struct JobsReply {
  std::vector<Job> Jobs;
};

// The record binder finds it by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
brisvane::Error ReadJson(const Json& value, JobsReply& target) {
  return ReadJsonObject(value, {Bind("jobs", target.Jobs)});
}

} // namespace

Result<Paired> Pair(const Context& context, std::string_view server, std::string_view code) {
  TRY_ASSIGN(const std::string base, ParseServer(server));
  JsonObject body;
  body["code"] = code;
  // The platform's plain client: no token exists yet, and none of the companion's headers go.
  TRY_ASSIGN(std::unique_ptr<Transport> http, Transport::New());
  HttpRequest request{
      "POST", base + "/api/device/pair", {"Content-Type: application/json"}, EncodeJson(body)};
  TRY_ASSIGN(Response response, http->Send(context, request));
  Paired paired;
  TRY(DecodeBody(std::move(response), paired));
  if (paired.Token.empty()) return Fail(brisvane::Error("the server did not send a token"));
  return paired;
}

Result<std::vector<Job>> Client::Jobs(const Context& context, std::chrono::nanoseconds wait) {
  const Context bounded = context.WithTimeout(wait + std::chrono::seconds(30));
  const auto seconds =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  TRY_ASSIGN(Response response,
             Request(bounded, "GET", fmt::format("/api/device/jobs?wait={}", seconds)));
  JobsReply reply;
  TRY(DecodeBody(std::move(response), reply));
  return std::move(reply.Jobs);
}

brisvane::Error Client::Report(const Context& context, std::string_view installId,
                               const api::Report& report) {
  TRY_ASSIGN(Response response,
             Request(context, "PATCH", "/api/device/installs/" + escapeSegment(installId),
                     ToJson(report)));
  if (response.Status() != 409) return DecodeBody(std::move(response));
  ConflictError refusal;
  // A refusal that does not read still stops the job, with what could be read.
  if (Result<Json> value = ReadJsonBody(response)) {
    (void)ReadJsonObject(*value, {Bind("error", refusal.Message), Bind("status", refusal.Status)});
  }
  return brisvane::Error::WithDetail(refusal.Error(), refusal);
}

brisvane::Error Client::Info(const Context& context,
                             const std::optional<std::vector<std::string>>& compatTools) {
  // Written in this order because the server reads a map, whose keys are sorted.
  JsonObject body;
  body["compatTools"] =
      compatTools ? Json(JsonArray(compatTools->begin(), compatTools->end())) : Json(nullptr);
  body["version"] = Version;
  TRY_ASSIGN(Response response, Request(context, "PUT", "/api/device/info", body));
  return DecodeBody(std::move(response));
}

} // namespace brisvane::api
