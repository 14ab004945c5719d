#include "agent/game_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/path.h"
#include "base/system_error.h"
#include "extract/paths.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

namespace {

Error notInArchive(std::string_view exe) {
  return Error(fmt::format(
      "{} is not in the archive; check the program chosen on the game's admin page", exe));
}

} // namespace

Result<fs::path> ProgramPath(const fs::path& game, std::string_view exe) {
  auto path = extract::Target(game, exe);
  if (!path) return Fail(Wrap("the program to run is not inside the game", path.error()));
  return *path;
}

Result<Program> FindProgram(const fs::path& game, std::string_view exe) {
  Program program;
  TRY_ASSIGN(program.path, ProgramPath(game, exe));
  auto file = extract::ResolveTarget(game, exe);
  if (!file) {
    if (Is(file.error(), extract::ErrOutside)) {
      return Fail(Wrap("the program to run is not inside the game", file.error()));
    }
    return Fail(notInArchive(exe));
  }
  program.file = *file;
  // Every link on the way is resolved already: what is there now is the file itself.
  struct stat status {};
  if (::lstat(program.file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return Fail(notInArchive(exe));
  }
  program.mode = status.st_mode & 0777;
  return program;
}

Error MakeExecutable(const Program& program) {
  if (::chmod(program.file.c_str(), program.mode | 0111) != 0) {
    return SystemError("chmod", program.file, errno);
  }
  return Error();
}

Result<fs::path> RemovablePath(const fs::path& root, const fs::path& path) {
  const std::string base = CleanPath(root.native());
  const std::string cleaned = CleanPath(path.native());
  const std::optional<std::string> folder = RelativePath(base, ParentPath(cleaned));
  std::optional<std::string> reached;
  if (folder) {
    TRY_ASSIGN(reached, extract::Resolve(base, *folder));
  }
  if (!reached) {
    return Fail(Error(fmt::format("refusing to delete {}: it leads out of {} through a link",
                                  cleaned, root.string())));
  }
  return JoinPath(JoinPath(base, *reached), fs::path(cleaned).filename().native());
}

} // namespace brisvane::agent
