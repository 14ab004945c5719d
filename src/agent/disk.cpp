#include <sys/statvfs.h>

#include <charconv>

#include "agent/agent.h"
#include "base/ascii.h"
#include "base/byte_size.h"
#include "base/folders.h"
#include "base/system_error.h"

namespace brisvane::agent {

bool RunsNatively(std::string_view program) {
  for (std::string_view suffix : {".x86_64", ".x86", ".sh", ".appimage"}) {
    if (program.size() >= suffix.size() &&
        EqualIgnoringCase(program.substr(program.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  return false;
}

Result<std::uint64_t> FreeSpace(const std::filesystem::path& folder) {
  TRY(MakeFolders(folder));
  struct statvfs status {};
  if (::statvfs(folder.c_str(), &status) != 0) return Fail(SystemError("statfs", folder, errno));
  return static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize;
}

std::string Size(std::uint64_t bytes) { return ByteSize(bytes); }

std::optional<std::uint32_t> ParseAppId(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> PreviousAppId(const api::Job& job) {
  if (!job.Previous.SteamAppId) return std::nullopt;
  return ParseAppId(*job.Previous.SteamAppId);
}

} // namespace brisvane::agent
