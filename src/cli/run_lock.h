// One `run` at a time per user: two would take the same jobs, empty each
// other's download folders and report one install twice.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/files.h"
#include "config/config.h"

namespace brisvane::cli {

// An exclusive lock on a file, held until the object is destroyed or the
// process ends, however it ends: the kernel releases it with the descriptor.
class RunLock {
public:
  // Takes the lock on `file` (made 0600, its folder 0700, as needed; never
  // through a link) without waiting, and writes this process's id into it.
  // Fails with "another run is already going (pid N); stop it or wait for it
  // to finish" when another process holds it, or with the system's error.
  static Result<RunLock> Take(const std::filesystem::path& file);

private:
  explicit RunLock(File file) : file_(std::move(file)) {}
  File file_;
};

// "run.lock" in the folder "brisvane-companion" of the user state directory.
// Fails as config::UserStateDirectory does.
Result<std::filesystem::path> RunLockPath(const config::UserFolders& folders);

} // namespace brisvane::cli
