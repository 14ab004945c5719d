#include "cli/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "base/folders.h"
#include "base/system_error.h"
#include "config/config.h"

namespace brisvane::cli {

namespace {

// The id the holder wrote, as text; "?" in the instant between its lock and
// its write, or when the file cannot be read.
std::string holderOf(const File& file) {
  char text[32] = {};
  const ssize_t count = ::pread(file.Descriptor(), text, sizeof text - 1, 0);
  std::string pid(text, count > 0 ? static_cast<size_t>(count) : 0);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\0'))
    pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "?";
  return pid;
}

} // namespace

Result<RunLock> RunLock::Take(const std::filesystem::path& file) {
  TRY(MakeFolders(file.parent_path(), 0700));
  TRY_ASSIGN(File lock, File::Open(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (::flock(lock.Descriptor(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Fail(SystemError("lock", file, errno));
    return Fail(
        Error(fmt::format("another run is already going (pid {}); stop it or wait for it to finish",
                          holderOf(lock))));
  }
  // For the message of the run that finds the lock taken.
  TRY(lock.Truncate(0));
  TRY(lock.WriteAt(fmt::format("{}\n", ::getpid()), 0));
  return RunLock(std::move(lock));
}

Result<std::filesystem::path> RunLockPath(const config::UserFolders& folders) {
  TRY_ASSIGN(const std::filesystem::path folder, config::UserStateDirectory(folders));
  return folder / "brisvane-companion" / "run.lock";
}

} // namespace brisvane::cli
