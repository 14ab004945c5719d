#include "agent/running_game.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "base/files.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

namespace {

// The wrapper's own arguments come first; a game's long command line after
// them need not be read.
constexpr std::size_t kCommandLineRead = 16 * 1024;

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The app id when the arguments are those of Steam's launch wrapper.
std::optional<std::string> launchedAppId(std::string_view commandLine) {
  bool steamLaunch = false;
  std::optional<std::string> appId;
  while (!commandLine.empty()) {
    const std::size_t end = commandLine.find('\0');
    const std::string_view word = commandLine.substr(0, end);
    constexpr std::string_view kAppIdKey = "AppId=";
    if (word == "SteamLaunch") steamLaunch = true;
    if (!appId && word.starts_with(kAppIdKey) && allDigits(word.substr(kAppIdKey.size()))) {
      appId = std::string(word.substr(kAppIdKey.size()));
    }
    commandLine = end == std::string_view::npos ? std::string_view() : commandLine.substr(end + 1);
  }
  return steamLaunch ? appId : std::nullopt;
}

// The start of the process's arguments; empty when they cannot be read (the
// process has ended, or is a kernel thread, which has none).
std::string commandLineOf(const fs::path& process) {
  auto file = File::Open(process / "cmdline", O_RDONLY);
  if (!file) return "";
  std::array<char, kCommandLineRead> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto count = file->Read(std::span<char>(buffer.data() + filled, buffer.size() - filled));
    if (!count || *count == 0) break;
    filled += *count;
  }
  return std::string(buffer.data(), filled);
}

} // namespace

std::optional<std::string> RunningGame(const fs::path& processTable, uid_t user) {
  std::error_code error;
  for (fs::directory_iterator entries(processTable, error), end; !error && entries != end;
       entries.increment(error)) {
    const fs::path& process = entries->path();
    if (!allDigits(process.filename().native())) continue;
    struct stat status {};
    if (::stat(process.c_str(), &status) != 0 || status.st_uid != user) continue;
    if (auto appId = launchedAppId(commandLineOf(process))) return appId;
  }
  return std::nullopt;
}

} // namespace brisvane::agent
