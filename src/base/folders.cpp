#include "base/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/system_error.h"

namespace brisvane {

namespace fs = std::filesystem;

Error MakeFolder(const fs::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) != 0) return SystemError("mkdir", folder, errno);
  return Error();
}

Error MakeFolders(const fs::path& folder, mode_t mode) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return Error();
    return SystemError("mkdir", folder, ENOTDIR);
  }
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    TRY(MakeFolders(folder.parent_path(), mode));
  }
  // Another process may have made it meanwhile.
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    return SystemError("mkdir", folder, errno);
  }
  return Error();
}

Error RemoveAll(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return SystemError("remove", path, error);
  }
  return Error();
}

Error RenamePath(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return SystemError(fmt::format("rename {} to", from.string()), to, errno);
  }
  return Error();
}

} // namespace brisvane
