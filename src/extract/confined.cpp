#include "extract/confined.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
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
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/quote.h"
#include "base/system_error.h"
#include "extract/archive_input.h"
#include "extract/child_report.h"
#include "extract/unpacker.h"

namespace brisvane::extract {

namespace {

using Clock = std::chrono::steady_clock;

// The child's notices (no Landlock, say) hold for the kernel, not the job.
std::atomic<bool> noticesLogged{false};

// A started child: killed and reaped on every way out unless reaped already.
class Child {
public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) Kill();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Kill() {
    // Never with -1 or 0, which would reach other processes.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Reap();
  }
  // The wait status. The child has ended or been killed, so the wait is short.
  int Reap() {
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
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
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

// The pipes to the child, in the parent: each end above the descriptors the
// child gets its ends on, so that moving one end there cannot overwrite the other.
Result<std::pair<int, int>> pipeAbove(int lowest) {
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

// Starts the child with the report pipe's write end as kReportDescriptor and,
// for a growing file, the feed pipe's read end as kFeedDescriptor; /dev/null
// as standard input and output, standard error shared (for a sanitizer's
// report), and no other descriptor; every signal at its default and none
// blocked.
Result<pid_t> spawn(const std::filesystem::path& program, int reportEnd, int feedEnd,
                    std::string_view format, const std::filesystem::path& archive,
                    const std::filesystem::path& root, const std::filesystem::path& installRoot) {
  std::vector<std::string> args = {program.string(), std::to_string(::getpid()),
                                   std::string(format), archive.string(), root.string()};
  if (feedEnd >= 0) args.emplace_back(kGrowingFlag);
  if (!installRoot.empty()) {
    args.emplace_back(kInstallRootFlag);
    args.push_back(installRoot.string());
  }
  std::vector<std::string> variables = environment();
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

void signal(int eventFd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(eventFd, &one, sizeof one);
}

// How far a growing archive file is written, as the download's thread tells
// it and the watch reads it. The download wakes the watch only when the
// watch has asked to hear of a length (the child waits) and the file has
// reached it, or when the file is complete: one system call per step of the
// child, not per write.
class GrowingFile {
public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  explicit GrowingFile(int news) : news_(news) {}

  void Written(std::uint64_t end) {
    written_.store(end);
    std::uint64_t due = wakeAt_.load();
    if (end >= due && wakeAt_.compare_exchange_strong(due, kNever)) signal(news_);
  }
  void Complete(std::uint64_t size) {
    written_.store(size);
    complete_.store(true);
    signal(news_);
  }

  std::uint64_t Length() const { return written_.load(); }
  bool IsComplete() const { return complete_.load(); }
  // Asks to be woken once the file holds `end` bytes; true when it already does.
  bool WakeAt(std::uint64_t end) {
    wakeAt_.store(end);
    if (written_.load() < end && !complete_.load()) return false;
    wakeAt_.store(kNever);
    return true;
  }

private:
  int news_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> complete_{false};
  std::atomic<std::uint64_t> wakeAt_{kNever};
};

// Follows one child from its start to its end; for a growing file it also
// passes on to the child how far the file is written.
class Watch {
public:
  struct Feed {
    GrowingFile& file;
    int news; // readable when the download has news for the child
    int pipe; // the feed's write end, non-blocking
  };

  Watch(const Logger& log, Child& reader, int reports, const ConfinedOptions& options,
        std::optional<Feed> feed)
      : log_(log), reader_(reader), reports_(reports), stallLimit_(options.StallLimit),
        filesWritten_(options.FilesWritten), deadline_(Clock::now() + options.StallLimit),
        quiet_(noticesLogged.load()), feed_(feed) {}

  // The outcome; endedByContext tells an end by the context from a failure
  // of the extraction's own.
  Error Run(const Context& context, int wake, int exited) {
    for (;;) {
      const bool sending = feed_ && !outbox_.empty();
      pollfd watched[] = {{wake, POLLIN, 0},
                          {exited, POLLIN, 0},
                          {reportsOpen_ ? reports_ : -1, POLLIN, 0},
                          {feed_ ? feed_->news : -1, POLLIN, 0},
                          {sending ? feed_->pipe : -1, POLLOUT, 0}};
      int timeout = -1; // a child waiting for the download is no stall
      if (!waiting_) {
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        timeout =
            static_cast<int>(std::clamp<long long>(remaining, 0, std::numeric_limits<int>::max()));
      }
      const int ready = ::poll(watched, std::size(watched), timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return stop(SystemError("poll", errno));
      if (watched[0].revents != 0) {
        endedByContext_ = true;
        return stop(context.Err());
      }
      if (watched[2].revents != 0) TRY(readReports());
      if (watched[3].revents != 0) takeNews();
      if (watched[4].revents != 0) send();
      if (watched[1].revents != 0) {
        // Whatever the child wrote before it ended is still in the pipe.
        for (int reads = 0; reportsOpen_ && reads < 64; ++reads)
          TRY(readReports());
        return conclude(reader_.Reap());
      }
      if (!waiting_ && Clock::now() >= deadline_) {
        return stop(Error(
            fmt::format("the archive reader made no progress for {}", limitText(stallLimit_))));
      }
    }
  }

  bool EndedByContext() const { return endedByContext_; }

  ~Watch() {
    if (sawNotice_) noticesLogged.store(true);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

private:
  Error stop(Error why) {
    reader_.Kill();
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
    case ChildRecord::Kind::Waiting:
      // A wait for bytes already on their way to the child ends by itself.
      if (feed_ && record.bytesRead >= told_ && !toldComplete_) {
        waiting_ = true;
        waitingAt_ = record.bytesRead;
        offerNews();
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

  void takeNews() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(feed_->news, &count, sizeof count);
    offerNews();
  }

  // Tells the child of a completed file at once, and of more bytes once it
  // waits and a step's worth has come.
  void offerNews() {
    if (toldComplete_) return;
    if (feed_->file.IsComplete()) {
      tell({FeedRecord::Kind::Complete, feed_->file.Length()});
      toldComplete_ = true;
    } else if (waiting_ && feed_->file.WakeAt(waitingAt_ + kFeedStep)) {
      tell({FeedRecord::Kind::Written, feed_->file.Length()});
    }
  }

  void tell(const FeedRecord& record) {
    told_ = record.bytes;
    outbox_ += Encode(record);
    waiting_ = false;
    deadline_ = Clock::now() + stallLimit_;
    send();
  }

  void send() {
    while (!outbox_.empty()) {
      const ssize_t count = ::write(feed_->pipe, outbox_.data(), outbox_.size());
      if (count < 0 && errno == EINTR) continue;
      // A full pipe takes the rest later; a child that is gone, never.
      if (count < 0 && errno != EAGAIN) outbox_.clear();
      if (count < 0) return;
      outbox_.erase(0, static_cast<size_t>(count));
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
  Child& reader_;
  int reports_;
  std::chrono::nanoseconds stallLimit_;
  const std::function<void(std::uint64_t)>& filesWritten_;
  Clock::time_point deadline_;
  bool quiet_;
  std::optional<Feed> feed_;
  bool reportsOpen_ = true;
  bool sawNotice_ = false;
  bool endedByContext_ = false;
  RecordDecoder decoder_;
  Progress last_;
  std::optional<ChildRecord> outcome_;
  // The growing file as the child knows it.
  bool waiting_ = false; // it has read all it was told of and waits
  std::uint64_t waitingAt_ = 0;
  std::uint64_t told_ = 0; // the length last told
  bool toldComplete_ = false;
  std::string outbox_; // told, not yet in the pipe
};

// The confined extraction, watched from its own thread.
class Confined final : public Unpacking {
public:
  Confined(const Context& group, const Logger& log, Growth growth, ConfinedOptions options)
      : group_(group), own_(group.WithCancel()), log_(log), growing_(growth == Growth::Growing),
        options_(std::move(options)) {}

  ~Confined() override {
    // Cancelling first wakes the watch, without which the join could last as long as the
    // extraction. The join must come before the members go, as the thread uses them; it is skipped
    // when Start failed before launching the thread.
    own_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  Confined(const Confined&) = delete;
  Confined& operator=(const Confined&) = delete;

  Error Start(std::string_view format, const std::filesystem::path& archive,
              const std::filesystem::path& root) {
    TRY(own_.Err());
    if (options_.Program.empty()) {
      TRY_ASSIGN(options_.Program, UnpackerBesideProgram());
    }
    TRY(CheckUnpacker(options_.Program));
    TRY_ASSIGN(const auto reportEnds, pipeAbove(kFeedDescriptor + 1));
    reports_ = FileDescriptor(reportEnds.first);
    FileDescriptor reportEnd(reportEnds.second);
    // Only the parent's end: the child's writes must wait for room, not fail.
    ::fcntl(reports_.Get(), F_SETFL, O_NONBLOCK);
    wake_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.Get() < 0) return SystemError("eventfd", errno);
    FileDescriptor feedEnd;
    if (growing_) {
      news_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (news_.Get() < 0) return SystemError("eventfd", errno);
      file_ = std::make_unique<GrowingFile>(news_.Get());
      TRY_ASSIGN(const auto feedEnds, pipeAbove(kFeedDescriptor + 1));
      feedEnd = FileDescriptor(feedEnds.first);
      feed_ = FileDescriptor(feedEnds.second);
      ::fcntl(feed_.Get(), F_SETFL, O_NONBLOCK);
    }

    TRY_ASSIGN(const pid_t pid,
               spawn(options_.Program, reportEnd.Get(), growing_ ? feedEnd.Get() : -1, format,
                     archive, root, options_.InstallRoot));
    reader_ = std::make_unique<Child>(pid);
    // The pipes read as ended once the child's copies are the last ones gone.
    reportEnd = FileDescriptor();
    feedEnd = FileDescriptor();
    exited_ = FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (exited_.Get() < 0) return SystemError("pidfd_open", errno);

    // Runs on the cancelling thread: it only wakes the poll of the watch.
    onStop_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        own_.Token(), std::function<void()>([fd = wake_.Get()] { signal(fd); }));
    thread_ = std::thread([this] { outcome_ = run(); });
    return Error();
  }

  void Written(std::uint64_t end) override {
    if (file_) file_->Written(end);
  }
  void Complete(std::uint64_t size) override {
    if (file_) file_->Complete(size);
  }
  Error Wait() override {
    // The thread writes outcome_, so it may be read only after the join. A second call finds
    // nothing to join and returns the same outcome.
    if (thread_.joinable()) thread_.join();
    return outcome_;
  }

private:
  Error run() {
    // A write to the feed of a child that has just ended must fail, not end
    // the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::optional<Watch::Feed> feed;
    if (growing_) feed.emplace(Watch::Feed{*file_, news_.Get(), feed_.Get()});
    Watch watching(log_, *reader_, reports_.Get(), options_, feed);
    Error outcome = watching.Run(own_, wake_.Get(), exited_.Get());
    // Whatever works beside the extraction stops with its failure.
    if (outcome && !watching.EndedByContext()) group_.Cancel();
    return outcome;
  }

  Context group_;
  Context own_;
  Logger log_;
  bool growing_;
  ConfinedOptions options_;
  FileDescriptor reports_;
  FileDescriptor wake_;
  FileDescriptor news_; // the download's news for the child, with a growing file
  FileDescriptor feed_; // the feed's write end, with a growing file
  FileDescriptor exited_;
  std::unique_ptr<GrowingFile> file_;
  std::unique_ptr<Child> reader_;
  // Declared after wake_ and so destroyed before it: its destructor waits for a callback running
  // on another thread, which still writes to that descriptor.
  std::unique_ptr<std::stop_callback<std::function<void()>>> onStop_;
  Error outcome_;
  std::thread thread_;
};

} // namespace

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

Result<std::unique_ptr<Unpacking>> StartConfined(const Context& group, const Logger& log,
                                                 const std::filesystem::path& archive,
                                                 std::string_view format,
                                                 const std::filesystem::path& root, Growth growth,
                                                 const ConfinedOptions& options) {
  auto unpacking = std::make_unique<Confined>(group, log, growth, options);
  TRY(unpacking->Start(format, archive, root));
  return std::unique_ptr<Unpacking>(std::move(unpacking));
}

Error ArchiveConfined(const Context& context, const Logger& log,
                      const std::filesystem::path& archive, std::string_view format,
                      const std::filesystem::path& root, const ConfinedOptions& options) {
  // Its own group: a failure must not cancel the caller's context.
  TRY_ASSIGN(
      const std::unique_ptr<Unpacking> unpacking,
      StartConfined(context.WithCancel(), log, archive, format, root, Growth::Whole, options));
  return unpacking->Wait();
}

} // namespace brisvane::extract
