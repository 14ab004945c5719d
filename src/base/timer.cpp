/*
 * Runs a callback on a thread of its own when a deadline passes, then waits to be armed again.
 * Reset and Stop change the state under mutex_ and notify changed_, which makes loop look at it
 * afresh.
 */
#include "base/timer.h"

namespace brisvane {

Timer::Timer(std::chrono::nanoseconds after, std::function<void()> callback)
    : due_(std::chrono::steady_clock::now() + after), callback_(std::move(callback)),
      thread_([this](const std::stop_token& stop) { loop(stop); }) {}

Timer::~Timer() {
  thread_.request_stop();
  thread_.join();
}

bool Timer::Reset(std::chrono::nanoseconds after) {
  std::lock_guard lock(mutex_);
  const bool wasArmed = armed_;
  armed_ = true;
  due_ = std::chrono::steady_clock::now() + after;
  changed_.notify_all();
  return wasArmed;
}

bool Timer::Stop() {
  std::lock_guard lock(mutex_);
  const bool wasArmed = armed_;
  armed_ = false;
  changed_.notify_all();
  return wasArmed;
}

void Timer::loop(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!armed_) {
      changed_.wait(lock, stop, [this] { return armed_; });
      continue;
    }
    const auto due = due_;
    // False means the deadline passed, or a stop was requested, with the arming unchanged.
    const bool rearmedOrStopped =
        changed_.wait_until(lock, stop, due, [&] { return !armed_ || due_ != due; });
    if (rearmedOrStopped || stop.stop_requested()) continue;
    // Disarmed first, so Stop() returns false once the callback is due; unlocked, so the callback
    // can call Reset() or Stop() without deadlock.
    armed_ = false;
    lock.unlock();
    callback_();
    lock.lock();
  }
}

} // namespace brisvane
