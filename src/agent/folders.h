// The file system steps of installing and removing, each failing with the
// system's error naming the operation and the path.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace brisvane::agent {

// Creates `folder` and its missing parents with mode 0755 (before the umask);
// an existing folder is success.
Error makeFolders(const std::filesystem::path& folder);
// Creates one folder, 0755 before the umask.
Error makeFolder(const std::filesystem::path& folder);
// Removes `path` with everything in it, without following links; a path that
// is already gone is success.
Error removeAll(const std::filesystem::path& path);
// Renames `from` to `to` on the same file system.
Error renamePath(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace brisvane::agent
