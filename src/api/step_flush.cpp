#include "api/step_flush.h"

namespace brisvane::api {

StepFlush::StepFlush(Flush flush, std::int64_t step)
    : flush_(std::move(flush)), step_(step), thread_([this](std::stop_token stop) { run(stop); }) {}

StepFlush::~StepFlush() = default;

void StepFlush::Written(std::int64_t end) {
  {
    const std::lock_guard lock(mutex_);
    if (flushedFrom_ < 0) flushedFrom_ = end;
    written_ = end;
  }
  changed_.notify_one();
}

Error StepFlush::Finish() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  const std::lock_guard lock(mutex_);
  return failure_;
}

void StepFlush::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool due = changed_.wait(
        lock, stop, [this] { return flushedFrom_ >= 0 && written_ - flushedFrom_ >= step_; });
    if (!due) return; // stopping
    flushedFrom_ = written_;
    lock.unlock();
    Error error = flush_();
    lock.lock();
    // The first failure is the one to tell; a step that failed has told the
    // system's error once already.
    if (error && !failure_) failure_ = std::move(error);
  }
}

} // namespace brisvane::api
