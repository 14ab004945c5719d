#include "extract/unpacker_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "extract/unpacker.h"

namespace brisvane::extract {

namespace {

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

} // namespace

Result<std::pair<int, int>> PipeAbove(int lowest) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
  for (int& end : ends) {
    if (end >= lowest) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, lowest);
    const int error = errno;
    ::close(end);
    end = moved;
    if (moved < 0) {
      for (const int other : ends)
        if (other >= 0) ::close(other);
      return Fail(SystemError("fcntl", error));
    }
  }
  return std::pair<int, int>(ends[0], ends[1]);
}

Result<pid_t> SpawnUnpacker(const UnpackerLaunch& launch) {
  const std::filesystem::path& program = launch.Program;
  const int reportEnd = launch.ReportEnd;
  const int feedEnd = launch.FeedEnd;
  std::vector<std::string> args = {program.string(), std::to_string(::getpid()),
                                   std::string(FormatName(launch.Format)), launch.Archive.string(),
                                   launch.Root.string()};
  if (feedEnd >= 0) args.emplace_back(kGrowingFlag);
  if (!launch.InstallRoot.empty()) {
    args.emplace_back(kInstallRootFlag);
    args.push_back(launch.InstallRoot.string());
  }
  std::vector<std::string> variables = launch.Environment;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(variables);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, reportEnd, kReportDescriptor);
  if (feedEnd >= 0) posix_spawn_file_actions_adddup2(&actions, feedEnd, kFeedDescriptor);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(
      &actions, (feedEnd >= 0 ? kFeedDescriptor : kReportDescriptor) + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);

  pid_t pid = 0;
  const int failure =
      ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) return Fail(SystemError("posix_spawn", program, failure));
  return pid;
}

UnpackerProcess::~UnpackerProcess() {
  if (pid_ > 0) Kill();
}

void UnpackerProcess::Kill() {
  // Never with -1 or 0, which would reach other processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  Reap();
}

int UnpackerProcess::Reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

Result<std::filesystem::path> UnpackerBesideProgram() {
  TRY_ASSIGN(const std::filesystem::path self, RunningProgram());
  // The folder is right even when the program's file was replaced since it
  // started.
  return self.parent_path() / kUnpackerName;
}

Error CheckUnpacker(const std::filesystem::path& program) {
  std::filesystem::path expected = program;
  if (expected.empty()) {
    TRY_ASSIGN(expected, UnpackerBesideProgram());
  }
  struct stat status {};
  if (::stat(expected.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
      ::access(expected.c_str(), X_OK) == 0) {
    return Error();
  }
  return Error(
      fmt::format("the unpacker is missing: expected it at {}", QuoteIfNeeded(expected.string())));
}

} // namespace brisvane::extract
