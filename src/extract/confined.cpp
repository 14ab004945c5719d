#include "extract/confined.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/system_error.h"
#include "extract/child.h"
#include "extract/child_report.h"

namespace brisvane::extract {

namespace {

using Clock = std::chrono::steady_clock;

// The child's notices (no Landlock, say) hold for the kernel, not the job.
std::atomic<bool> noticesLogged{false};

class descriptor {
public:
  explicit descriptor(int fd = -1) : fd_(fd) {}
  ~descriptor() { reset(); }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

// A started child: killed and reaped on every way out unless reaped already.
class child {
public:
  explicit child(pid_t pid) : pid_(pid) {}
  ~child() {
    if (pid_ > 0) kill();
  }
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  void kill() {
    // Never with -1 or 0, which would reach other processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap();
  }
  // The wait status. The child has ended or been killed, so the wait is short.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

private:
  pid_t pid_;
};

// "60s", or "250ms" for the limits tests use.
std::string limitText(std::chrono::nanoseconds limit) {
  if (limit % std::chrono::seconds(1) == limit.zero()) {
    return fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
  }
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// The child's environment: nothing, except that a sanitizer build passes on
// its sanitizers' settings.
std::vector<std::string> environment() {
  std::vector<std::string> variables;
#ifdef __SANITIZE_ADDRESS__
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name))
      variables.push_back(fmt::format("{}={}", name, value));
  }
#endif
  return variables;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Starts the child with the report pipe's write end as kReportDescriptor,
// /dev/null as standard input and output, standard error shared (for a
// sanitizer's report), and no other descriptor; every signal at its default
// and none blocked.
Result<pid_t> spawn(const std::filesystem::path& program, int reportEnd, std::string_view format,
                    const std::filesystem::path& archive, const std::filesystem::path& root) {
  std::vector<std::string> args = {program.string(),           std::string(kChildCommand),
                                   std::to_string(::getpid()), std::string(format),
                                   archive.string(),           root.string()};
  std::vector<std::string> variables = environment();
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(variables);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // First, in case the pipe got one of the descriptors replaced next.
  posix_spawn_file_actions_adddup2(&actions, reportEnd, kReportDescriptor);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, kReportDescriptor + 1);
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

// Follows one child from its start to its end.
class watch {
public:
  watch(const Logger& log, child& reader, int reports, const ConfinedOptions& options)
      : log_(log), reader_(reader), reports_(reports), stallLimit_(options.StallLimit),
        filesWritten_(options.FilesWritten), deadline_(Clock::now() + options.StallLimit),
        quiet_(noticesLogged.load()) {}

  Error run(const Context& context, int wake, int exited) {
    for (;;) {
      pollfd watched[] = {
          {wake, POLLIN, 0}, {exited, POLLIN, 0}, {reportsOpen_ ? reports_ : -1, POLLIN, 0}};
      const auto remaining =
          std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      const int timeout =
          static_cast<int>(std::clamp<long long>(remaining, 0, std::numeric_limits<int>::max()));
      const int ready = ::poll(watched, 3, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return stop(SystemError("poll", errno));
      if (watched[0].revents != 0) return stop(context.Err());
      if (watched[2].revents != 0) TRY(readReports());
      if (watched[1].revents != 0) {
        // Whatever the child wrote before it ended is still in the pipe.
        for (int reads = 0; reportsOpen_ && reads < 64; ++reads)
          TRY(readReports());
        return conclude(reader_.reap());
      }
      if (ready == 0 && Clock::now() >= deadline_) {
        return stop(Error(
            fmt::format("the archive reader made no progress for {}", limitText(stallLimit_))));
      }
    }
  }

  ~watch() {
    if (sawNotice_) noticesLogged.store(true);
  }
  watch(const watch&) = delete;
  watch& operator=(const watch&) = delete;

private:
  Error stop(Error why) {
    reader_.kill();
    return why;
  }

  // One read, so that a child that floods the pipe cannot hold the watch.
  Error readReports() {
    char buffer[64 * 1024];
    const ssize_t count = ::read(reports_, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return Error();
    if (count < 0) return stop(SystemError("read", errno));
    if (count == 0) {
      reportsOpen_ = false;
      return Error();
    }
    decoder_.Feed(std::string_view(buffer, static_cast<size_t>(count)));
    for (;;) {
      auto record = decoder_.Next();
      if (!record) return stop(record.error());
      if (!*record) return Error();
      take(**record);
    }
  }

  void take(ChildRecord& record) {
    switch (record.kind) {
    case ChildRecord::Kind::Progress:
      if (record.progress != last_) {
        const bool moreFiles = record.progress.filesWritten > last_.filesWritten;
        last_ = record.progress;
        deadline_ = Clock::now() + stallLimit_;
        if (moreFiles && filesWritten_) filesWritten_(last_.filesWritten);
      }
      break;
    case ChildRecord::Kind::Notice:
      sawNotice_ = true;
      if (!quiet_) log_.Debug(record.text);
      break;
    case ChildRecord::Kind::Succeeded:
    case ChildRecord::Kind::Failed:
      if (!outcome_) outcome_ = std::move(record);
      break;
    }
  }

  Error conclude(int status) const {
    if (WIFSIGNALED(status)) {
      return Error(fmt::format("the archive reader crashed (signal {})", WTERMSIG(status)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && outcome_) return ErrorOf(*outcome_);
    return Error(fmt::format("the archive reader failed (exit status {})", WEXITSTATUS(status)));
  }

  const Logger& log_;
  child& reader_;
  int reports_;
  std::chrono::nanoseconds stallLimit_;
  const std::function<void(std::uint64_t)>& filesWritten_;
  Clock::time_point deadline_;
  bool quiet_;
  bool reportsOpen_ = true;
  bool sawNotice_ = false;
  RecordDecoder decoder_;
  Progress last_;
  std::optional<ChildRecord> outcome_;
};

} // namespace

Error ArchiveConfined(const Context& context, const Logger& log,
                      const std::filesystem::path& archive, std::string_view format,
                      const std::filesystem::path& root, const ConfinedOptions& options) {
  TRY(context.Err());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return SystemError("pipe", errno);
  const descriptor reports(ends[0]);
  descriptor reportEnd(ends[1]);
  // Only the parent's end: the child's writes must wait for room, not fail.
  ::fcntl(reports.get(), F_SETFL, O_NONBLOCK);
  const descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return SystemError("eventfd", errno);

  TRY_ASSIGN(const pid_t pid, spawn(options.Program, reportEnd.get(), format, archive, root));
  child reader(pid);
  // The pipe reads as ended once the child's copy is the last one gone.
  reportEnd.reset();
  const descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (exited.get() < 0) return SystemError("pidfd_open", errno);

  // Runs on the cancelling thread: it only wakes the poll below.
  const std::stop_callback onStop(context.Token(), [fd = wake.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &one, sizeof one);
  });
  watch watching(log, reader, reports.get(), options);
  return watching.run(context, wake.get(), exited.get());
}

} // namespace brisvane::extract
