/*
 * Finds the program and folders of a game below an install root and moves an unpacked game into
 * place there, minding links on the way. Look-ups by path go through extract::Target, which gives
 * the place a name stands for, and extract::Resolve or ResolveTarget, which give the place reached
 * through links. CheckInstallFolder and MoveIntoPlace instead walk the components from
 * componentsOf one by one. The first is an early check by path; the second repeats it on open
 * descriptors, because the folders can change between the two calls. Both word a refusal through
 * throughLink.
 */
#include "agent/game_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/files.h"
#include "base/folders.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "extract/paths.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

namespace {

Error notInArchive(std::string_view exe) {
  return Error(fmt::format(
      "{} is not in the archive; check the program chosen on the game's admin page", exe));
}

Error leadsOut(const std::string& path, const fs::path& root) {
  return Error(
      fmt::format("refusing to delete {}: it leads out of {} through a link", path, root.string()));
}

// The refusal of an install folder whose component `component` (a path
// below `base`, the cleaned root) is a link.
Error throughLink(const std::string& base, const std::string& path, const fs::path& root,
                  const std::string& component) {
  // Where the link ends up decides the message: a target outside the root, or the root itself
  // ("."), is reported as leading out, and another place inside as a plain link.
  const std::optional<std::string> relative = RelativePath(base, component);
  Result<std::optional<std::string>> reached = extract::Resolve(base, relative.value_or(""));
  if (!reached) return reached.error();
  if (!*reached || *reached == ".") return leadsOut(path, root);
  return Error(fmt::format("refusing to delete {}: {} is a link", path, Quote(component)));
}

// The components of `installPath` below `root`, each as a path from the root.
struct Components {
  std::string base; // the root, cleaned
  std::string path; // the install path, cleaned
  std::vector<std::string> names;
};

Components componentsOf(const fs::path& root, const fs::path& installPath) {
  Components parts{CleanPath(root.native()), CleanPath(installPath.native()), {}};
  const std::optional<std::string> relative = RelativePath(parts.base, parts.path);
  // Without a relative path, names stays empty: CheckInstallFolder then has nothing to look at,
  // while MoveIntoPlace fails with EINVAL.
  if (relative) {
    for (const std::string_view name : PathSegments(*relative))
      parts.names.emplace_back(name);
  }
  return parts;
}

} // namespace

Result<fs::path> ProgramPath(const fs::path& game, std::string_view exe) {
  auto path = extract::Target(game, exe);
  if (!path) return Fail(Wrap("the program to run is not inside the game", path.error()));
  return *path;
}

Result<fs::path> StartFolder(const fs::path& game, std::string_view startDir) {
  if (extract::NamesRoot(startDir)) return fs::path(CleanPath(game.native()));
  auto path = extract::Target(game, startDir);
  if (!path) return Fail(Wrap("the start folder is not inside the game", path.error()));
  return *path;
}

Result<Program> FindProgram(const fs::path& game, std::string_view exe) {
  Program program;
  // The unresolved path is kept beside the resolved file: the first is the name to launch by, the
  // second is what MakeExecutable changes.
  TRY_ASSIGN(program.path, ProgramPath(game, exe));
  auto file = extract::ResolveTarget(game, exe);
  if (!file) {
    // Only a place outside the game keeps its own cause; another failed look-up reads as a program
    // missing from the archive.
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

bool RunsNatively(std::string_view program) {
  for (std::string_view suffix : {".x86_64", ".x86", ".sh", ".appimage"}) {
    if (program.size() >= suffix.size() &&
        EqualIgnoringCase(program.substr(program.size() - suffix.size()), suffix)) {
      return true;
    }
  }
  return false;
}

Error MakeExecutable(const Program& program) {
  // The mode was masked with 0777 when found, so a file of 0640 becomes 0751 and a set-id bit is
  // cleared by the same call.
  if (::chmod(program.file.c_str(), program.mode | 0111) != 0) {
    return SystemError("chmod", program.file, errno);
  }
  return Error();
}

Error CheckInstallFolder(const fs::path& root, const fs::path& installPath) {
  const Components parts = componentsOf(root, installPath);
  std::string prefix = parts.base;
  for (const std::string& name : parts.names) {
    // For the root /games and the path /games/a/b this looks at /games/a, then /games/a/b. The
    // root itself is not checked. lstat reports on a link itself, where stat would report its
    // target and hide it.
    prefix = JoinPath(prefix, name).native();
    struct stat status {};
    if (::lstat(prefix.c_str(), &status) != 0) {
      // Nothing further down exists yet.
      if (errno == ENOENT) return Error();
      return SystemError("lstat", prefix, errno);
    }
    if (S_ISLNK(status.st_mode)) return throughLink(parts.base, parts.path, root, prefix);
  }
  return Error();
}

Error MoveIntoPlace(const fs::path& files, const fs::path& root, const fs::path& installPath) {
  const Components parts = componentsOf(root, installPath);
  if (parts.names.empty()) return SystemError("rename", installPath, EINVAL);
  // The root itself is the user's choice, and may well be reached through a link.
  TRY_ASSIGN(File folder, File::Open(parts.base, O_RDONLY | O_DIRECTORY));
  std::string prefix = parts.base;
  // O_NOFOLLOW with O_DIRECTORY can answer a link with either error, and a plain file also gives
  // ENOTDIR, so lstat tells them apart. The lambda reads prefix by reference, so prefix must
  // already name the failing component when it is called.
  const auto refuseOrFail = [&](int error, const char* operation) {
    if (error == ELOOP || error == ENOTDIR) {
      struct stat status {};
      if (::lstat(prefix.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return throughLink(parts.base, parts.path, root, prefix);
      }
    }
    return SystemError(operation, prefix, error);
  };
  // The last component is left out: for names a and b, a is made and opened here, while b must be
  // free for the rename below.
  for (size_t at = 0; at + 1 < parts.names.size(); ++at) {
    const std::string& name = parts.names[at];
    prefix = JoinPath(prefix, name).native();
    if (::mkdirat(folder.Descriptor(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return SystemError("mkdir", prefix, errno);
    }
    // An existing a passes the mkdirat as EEXIST whatever it is; this open is what proves it to be
    // a real folder.
    const int next = ::openat(folder.Descriptor(), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return refuseOrFail(errno, "open");
    // From here the next component is looked up in the folder just opened, so replacing a parent
    // by a link no longer redirects the steps that follow.
    folder = File(FileDescriptor(next), prefix);
  }
  const std::string& leaf = parts.names.back();
  prefix = parts.path;
  struct stat status {};
  if (::fstatat(folder.Descriptor(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(status.st_mode)) return throughLink(parts.base, parts.path, root, prefix);
    // The earlier version has to go first, as RENAME_NOREPLACE refuses an existing target, even an
    // empty folder. If the rename then fails, the earlier version is already gone.
    TRY(RemoveAllAt(folder.Descriptor(), leaf, installPath));
  } else if (errno != ENOENT) {
    return SystemError("lstat", installPath, errno);
  }
  // Whatever appeared there since the removal stays, and the move fails.
  if (::renameat2(AT_FDCWD, files.c_str(), folder.Descriptor(), leaf.c_str(), RENAME_NOREPLACE) !=
      0) {
    return SystemError(fmt::format("rename {} to", files.string()), installPath, errno);
  }
  return Error();
}

Result<fs::path> RemovablePath(const fs::path& root, const fs::path& path) {
  const std::string base = CleanPath(root.native());
  const std::string cleaned = CleanPath(path.native());
  // Only the parent is resolved. With the root /games and a link /games/x to /games/z, the path
  // /games/x/y becomes /games/z/y; were x to lead to /etc, reached would stay empty and the
  // removal be refused.
  const std::optional<std::string> folder = RelativePath(base, ParentPath(cleaned));
  std::optional<std::string> reached;
  if (folder) {
    TRY_ASSIGN(reached, extract::Resolve(base, *folder));
  }
  if (!reached) return Fail(leadsOut(cleaned, root));
  return JoinPath(JoinPath(base, *reached), fs::path(cleaned).filename().native());
}

} // namespace brisvane::agent
