// A one-shot timer that can be re-armed and stopped, for time limits that
// move (a download's stall limit) and for context deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brisvane {

// Calls `callback` on the timer's own thread once `after` has passed, unless
// Stop() or Reset() comes first. The callback must only wake or cancel
// things; it must not destroy its own timer.
class Timer {
public:
  Timer(std::chrono::nanoseconds after, std::function<void()> callback);
  // Stops the timer and waits for a callback that is running to return.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire `after` from now; true when it was still armed.
  bool Reset(std::chrono::nanoseconds after);
  // Disarms the timer; true when this call kept the callback from running.
  bool Stop();

private:
  void loop(const std::stop_token& stop);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool armed_ = true;
  std::chrono::steady_clock::time_point due_;
  std::function<void()> callback_;
  std::jthread thread_; // last: stopped and joined before the rest goes
};

} // namespace brisvane
