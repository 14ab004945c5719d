// Cancellation: every operation that waits or talks to the network takes a
// Context first and ends with the context's error once it is cancelled.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace brisvane {

// Sentinel errors of a finished context.
inline const Error ErrCanceled = Error("context canceled");
inline const Error ErrDeadlineExceeded = Error("context deadline exceeded");

// A handle on one node of a tree of cancellation tokens. A context ends when
// it is cancelled, when its parent ends (it then reports the parent's error),
// or at its deadline. Copies share the node; the node and its link to the
// parent are released when the last copy goes. Thread-safe.
class Context {
public:
  using Clock = std::chrono::steady_clock;

  // A root context that ends only when cancelled.
  static Context Background();

  // A child that can be cancelled on its own.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or earlier with its parent).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(std::chrono::nanoseconds timeout) const;

  // Ends this context and its children with ErrCanceled; a context that has
  // already ended keeps its first error.
  void Cancel() const;

  // Success while the context runs; afterwards ErrCanceled or
  // ErrDeadlineExceeded.
  Error Err() const;
  bool Done() const { return Token().stop_requested(); }
  // Requests a stop when the context ends: for condition_variable_any waits
  // and std::stop_callback. Callbacks run on the cancelling thread, so they
  // must only wake or close things, never block.
  std::stop_token Token() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Context child(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
};

// Waits for `duration` or until `context` ends, whichever comes first: true
// when the whole duration passed, false when the context ended first. When
// both have happened by the time it looks, either answer may come back.
bool Sleep(const Context& context, std::chrono::nanoseconds duration);

} // namespace brisvane
