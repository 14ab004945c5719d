// Folder steps that several commands share, each failing with the system's
// error naming the operation and the path.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace brisvane {

// Creates `folder` and its missing parents with `mode` (before the umask).
// Folders that exist already are success and keep their own mode.
Error MakeFolders(const std::filesystem::path& folder, mode_t mode = 0755);
// Creates one folder with `mode` (before the umask).
Error MakeFolder(const std::filesystem::path& folder, mode_t mode = 0755);
// Removes `path` with everything in it, without following links; a path that
// is already gone is success.
Error RemoveAll(const std::filesystem::path& path);
// Renames `from` to `to` on the same file system.
Error RenamePath(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace brisvane
