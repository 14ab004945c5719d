#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace brisvane::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  int outputEnds[2];
  int inputEnds[2] = {-1, -1};
  if (::pipe2(outputEnds, O_CLOEXEC) != 0) return;
  if (options.input && ::pipe2(inputEnds, O_CLOEXEC) != 0) {
    ::close(outputEnds[0]);
    ::close(outputEnds[1]);
    return;
  }
  // Made before fork: the child of a threaded program may only call what is
  // safe in a signal handler.
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the test program, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // A group of its own, so that its helpers go with it.
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    const bool toStdout = options.capture == Capture::Stdout;
    ::dup2(options.input ? inputEnds[0] : null, 0);
    if (toStdout || options.quiet) ::dup2(toStdout ? outputEnds[1] : null, 1);
    if (!toStdout || options.quiet) ::dup2(toStdout ? null : outputEnds[1], 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(outputEnds[1]);
  output_ = outputEnds[0];
  if (options.input) {
    ::close(inputEnds[0]);
    input_ = inputEnds[1];
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  CloseInput();
  if (output_ >= 0) ::close(output_);
}

bool ChildProcess::ReadLine(std::string& line) {
  for (;;) {
    if (const size_t end = pending_.find('\n'); end != std::string::npos) {
      line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    char buffer[4096];
    const ssize_t count = ::read(output_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

void ChildProcess::DiscardRest() {
  // The thread owns the descriptor from here and ends at the stream's end,
  // which comes when the process group is killed.
  std::thread([fd = output_] {
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count == 0 || (count < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  }).detach();
  output_ = -1;
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  pid_ = -1;
  return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace brisvane::testing
