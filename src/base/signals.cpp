#include "base/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/system_error.h"

namespace brisvane {

namespace {

// The write end of the live SignalContext's pipe, or -1. The handler may only
// do async-signal-safe work, so it just writes a byte for the watcher thread.
std::atomic<int> signalPipe{-1};

constexpr char kSignalled = 's';

extern "C" void OnSignal(int) {
  const int savedErrno = errno;
  const int fd = signalPipe.load();
  if (fd >= 0) {
    // A full pipe means a signal is already pending: dropping this one is right.
    [[maybe_unused]] const ssize_t ignored = ::write(fd, &kSignalled, 1);
  }
  errno = savedErrno;
}

} // namespace

Result<std::unique_ptr<SignalContext>> SignalContext::Watch(const Context& parent) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SystemError("pipe", errno));
  // The handler must never block on a full pipe.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  int none = -1;
  if (!signalPipe.compare_exchange_strong(none, fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(Error("signals are already being watched"));
  }
  std::unique_ptr<SignalContext> watcher(new SignalContext(parent.WithCancel(), fds[0], fds[1]));
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &watcher->previousInterrupt_);
  ::sigaction(SIGTERM, &action, &watcher->previousTerminate_);
  watcher->watcher_ = std::thread([raw = watcher.get()] { raw->watch(); });
  return watcher;
}

SignalContext::SignalContext(Context context, int readEnd, int writeEnd)
    : context_(std::move(context)), readEnd_(readEnd), writeEnd_(writeEnd) {}

SignalContext::~SignalContext() {
  ::sigaction(SIGINT, &previousInterrupt_, nullptr);
  ::sigaction(SIGTERM, &previousTerminate_, nullptr);
  signalPipe.store(-1);
  // Closing the write end lets the watcher read to the end of the pipe and stop.
  ::close(writeEnd_);
  if (watcher_.joinable()) watcher_.join();
  ::close(readEnd_);
}

void SignalContext::watch() {
  for (;;) {
    char byte = 0;
    const ssize_t count = ::read(readEnd_, &byte, 1);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    // Cancel is idempotent: later signals change nothing.
    context_.Cancel();
  }
}

} // namespace brisvane
