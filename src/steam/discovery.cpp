#include "steam/discovery.h"

#include <sys/stat.h>

#include "base/files.h"

namespace brisvane::steam {

namespace {

namespace fs = std::filesystem;

fs::path markerPath(const fs::path& root) { return root / ".cef-enable-remote-debugging"; }

bool present(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

} // namespace

Result<fs::path> FindRoot(const std::string& home) {
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  const fs::path base(home);
  const fs::path candidates[] = {
      base / ".steam" / "steam",
      base / ".local" / "share" / "Steam",
      base / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam",
  };
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    const fs::path resolved = fs::canonical(candidate.lexically_normal(), error);
    if (error) continue;
    if (fs::is_directory(resolved / "steamapps", error)) return resolved;
  }
  return Fail(Error("could not find Steam; is it installed for this user?"));
}

Result<bool> EnableDebugging(const fs::path& root) {
  const fs::path marker = markerPath(root);
  if (present(marker)) return false;
  TRY(WriteFile(marker, "", 0644));
  return true;
}

bool DebuggingEnabled(const fs::path& root) { return present(markerPath(root)); }

} // namespace brisvane::steam
