// The shortcut records: the app id of each shortcut an install has added and
// the server has not yet accepted in a report, by install id, in one small
// JSON object ({"i-1": 3000000001}). A crash in that window would otherwise
// leave a shortcut that only Steam knows of, and the retry would add a second.
#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/files.h"
#include "base/folders.h"
#include "base/json.h"

namespace brisvane::agent {

namespace {

namespace fs = std::filesystem;

using Records = std::map<std::string, std::uint32_t>;

Result<Records> decode(std::string_view text) {
  TRY_ASSIGN(const Json document, ParseJson(text));
  std::map<std::string, std::int64_t> read;
  TRY(ReadJson(document, read));
  Records records;
  for (const auto& [installId, appId] : read) {
    if (appId <= 0 || appId > std::numeric_limits<std::uint32_t>::max()) {
      return Fail(Error(fmt::format("{} is no app id", appId)));
    }
    records[installId] = static_cast<std::uint32_t>(appId);
  }
  return records;
}

// A file that cannot be read or is damaged counts as empty: a record only
// spares the user a second shortcut, and is never worth failing a job over.
Records load(const fs::path& file, const Logger& log) {
  Result<std::optional<std::string>> text = ReadFileIfPresent(file);
  if (!text) {
    log.Warn("ignoring the shortcut records", {{"error", text.error()}});
    return {};
  }
  if (!*text) return {};
  Result<Records> records = decode(**text);
  if (!records) {
    log.Warn("ignoring the shortcut records",
             {{"error", Error(fmt::format("{} is damaged ({})", file.string(),
                                          records.error().Message()))}});
    return {};
  }
  return *records;
}

void save(const fs::path& file, const Records& records, const Logger& log) {
  Json document = Json::object();
  for (const auto& [installId, appId] : records)
    document[installId] = appId;
  Error error = MakeFolders(file.parent_path(), 0700);
  if (!error) error = ReplaceFile(file, EncodeJson(document) + "\n", 0600);
  if (error) log.Warn("could not keep the shortcut records", {{"error", error}});
}

} // namespace

std::optional<std::uint32_t> Agent::recordedShortcut(const Logger& log,
                                                     const std::string& installId) const {
  if (shortcutRecords_.empty()) return std::nullopt;
  const Records records = load(shortcutRecords_, log);
  const auto found = records.find(installId);
  if (found == records.end()) return std::nullopt;
  return found->second;
}

void Agent::recordShortcut(const Logger& log, const std::string& installId,
                           std::uint32_t appId) const {
  if (shortcutRecords_.empty()) return;
  Records records = load(shortcutRecords_, log);
  records[installId] = appId;
  save(shortcutRecords_, records, log);
}

void Agent::dropShortcutRecord(const Logger& log, const std::string& installId,
                               std::uint32_t appId) const {
  if (shortcutRecords_.empty()) return;
  Records records = load(shortcutRecords_, log);
  const auto found = records.find(installId);
  if (found == records.end() || found->second != appId) return;
  records.erase(found);
  save(shortcutRecords_, records, log);
}

} // namespace brisvane::agent
