#include <charconv>
#include <system_error>

#include "agent/agent.h"
#include "base/ascii.h"
#include "base/folders.h"
#include "base/system_error.h"
#include "extract/disk_room.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

fs::path PartialDownload(const fs::path& partialDir) { return partialDir / "download"; }

Result<std::uint64_t> UnfinishedDownloadBytes(const fs::path& installRoot) {
  const fs::path area = PartialArea(installRoot);
  std::error_code error;
  std::uint64_t bytes = 0;
  fs::directory_iterator jobs(area, error);
  if (error == std::errc::no_such_file_or_directory) return 0;
  for (const fs::directory_iterator end; !error && jobs != end; jobs.increment(error)) {
    // A job's folder that goes meanwhile, or holds no download yet, holds nothing.
    std::error_code ignored;
    const std::uintmax_t size = fs::file_size(PartialDownload(jobs->path()), ignored);
    if (!ignored) bytes += size;
  }
  if (error) return Fail(SystemError("read", area, error));
  return bytes;
}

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
  TRY_ASSIGN(const extract::DiskSpace space, extract::DiskSpaceOf(folder));
  return space.available;
}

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
