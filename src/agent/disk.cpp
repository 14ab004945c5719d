/*
 * Helpers that tell native programs by their suffix, read the free space of a folder, and turn
 * Steam app ids kept as text into numbers.
 */
#include <charconv>
#include <system_error>

#include "agent/agent.h"
#include "base/ascii.h"
#include "base/folders.h"
#include "base/system_error.h"
#include "extract/disk_room.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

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
  // The folder is made before its space is read, so merely asking leaves it, and its missing
  // parents, on disk.
  TRY(MakeFolders(folder));
  TRY_ASSIGN(const extract::DiskSpace space, extract::DiskSpaceOf(folder));
  return space.available;
}

std::optional<std::uint32_t> ParseAppId(std::string_view text) {
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be one number that fits: "12a" stops early, "-1" does not parse and
  // "4294967296" overflows 32 bits, so each gives nullopt.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> PreviousAppId(const api::Job& job) {
  if (!job.Previous.SteamAppId) return std::nullopt;
  return ParseAppId(*job.Previous.SteamAppId);
}

} // namespace brisvane::agent
