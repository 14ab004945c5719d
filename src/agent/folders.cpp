/*
 * Turns the outcome of file system calls into Error values, reading errno straight after the call
 * that set it; makeFolders recurses upward until it meets a folder that exists, then creates
 * downward.
 */
#include "agent/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/system_error.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

Error makeFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0) return SystemError("mkdir", folder, errno);
  return Error();
}

Error makeFolders(const fs::path& folder) {
  struct stat status {};
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(folder.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return Error();
    return SystemError("mkdir", folder, ENOTDIR);
  }
  // At the latest the recursion ends at "/", which is its own parent, or at a relative name such
  // as "games", which has none.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    TRY(makeFolders(folder.parent_path()));
  }
  // Another process may have made it meanwhile.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return SystemError("mkdir", folder, errno);
  }
  return Error();
}

Error removeAll(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return SystemError("remove", path, error);
  }
  return Error();
}

Error renamePath(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return SystemError(fmt::format("rename {} to", from.string()), to, errno);
  }
  return Error();
}

} // namespace brisvane::agent
