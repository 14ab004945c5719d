// Flushing a download in steps while it arrives, so that the flush at its
// end has only the last step left to write: the game is ready sooner after
// its last byte, and the promise of that flush is the same.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/error.h"

namespace brisvane::api {

class StepFlush {
public:
  // Flushes the data written so far to the disk.
  using Flush = std::function<Error()>;

  // Calls `flush`, on a thread of its own, each time another `step` bytes
  // have been written since the last call began.
  StepFlush(Flush flush, std::int64_t step);
  // Stops; a flush under way is waited for.
  ~StepFlush();
  StepFlush(const StepFlush&) = delete;
  StepFlush& operator=(const StepFlush&) = delete;

  // The file now holds `end` bytes. Returns at once.
  void Written(std::int64_t end);
  // Stops stepping, waiting for a flush under way: the first failure of any
  // flush so far, which the caller's own final flush may no longer see (the
  // system tells a write-back error to one flush only).
  Error Finish();

private:
  void run(const std::stop_token& stop);

  const Flush flush_;
  const std::int64_t step_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::int64_t written_ = -1; // none yet
  std::int64_t flushedFrom_ = -1;
  Error failure_;
  std::jthread thread_; // last: stopped and joined before the rest goes
};

} // namespace brisvane::api
