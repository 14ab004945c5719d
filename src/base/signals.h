// SIGINT and SIGTERM delivered as the cancellation of a context.
#pragma once

#include <csignal>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace brisvane {

// While it lives, the first SIGINT or SIGTERM cancels Scope(); later ones
// are absorbed. Destroying it restores the reactions the process had before
// (normally the default: ending the process). One at a time per process.
class SignalContext {
public:
  // Watches the signals with a child of `parent`. Fails when the signal
  // handling cannot be set up, or another SignalContext is alive.
  static Result<std::unique_ptr<SignalContext>> Watch(const Context& parent);
  ~SignalContext();

  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Scope() const { return context_; }

private:
  SignalContext(Context context, int readEnd, int writeEnd);
  void watch();

  Context context_;
  int readEnd_;
  int writeEnd_;
  struct sigaction previousInterrupt_ {};
  struct sigaction previousTerminate_ {};
  std::thread watcher_;
};

} // namespace brisvane
