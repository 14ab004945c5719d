// The parent's watch over one unpacker from its start to its end: its
// reports, its stalls, its end, and for a growing file what it is told of
// the file's length.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "extract/archive_input.h"
#include "extract/child_report.h"
#include "extract/growing_file.h"
#include "extract/unpacker_process.h"

namespace brisvane::extract {

class UnpackerWatch {
public:
  // A growing file: what the download writes, and the pipe to the unpacker.
  struct Feed {
    GrowingFile& file;
    int news; // readable when the download has news for the unpacker
    int pipe; // the feed's write end, non-blocking
  };

  // `reports`: the report pipe's read end, non-blocking. `filesWritten` is
  // told the count of files each time the reports show more.
  UnpackerWatch(const Logger& log, UnpackerProcess& reader, int reports,
                std::chrono::nanoseconds stallLimit,
                const std::function<void(std::uint64_t files)>& filesWritten,
                std::optional<Feed> feed);
  ~UnpackerWatch();
  UnpackerWatch(const UnpackerWatch&) = delete;
  UnpackerWatch& operator=(const UnpackerWatch&) = delete;

  // Watches until the unpacker ends, the context does (`wake` readable), or
  // it stalls; `exited` becomes readable when the process has ended. The
  // outcome: the unpacker's, or why it was ended.
  Error Run(const Context& context, int wake, int exited);
  // Whether the context ended the watch, rather than a failure of the
  // extraction's own.
  bool EndedByContext() const { return endedByContext_; }

private:
  using Clock = std::chrono::steady_clock;
  // The places of the descriptors that Run polls.
  enum Watched { kWake, kExited, kReports, kNews, kFeedRoom, kWatched };

  // Kills the unpacker; `why` is the outcome.
  Error stop(Error why);
  // One read, so that an unpacker that floods the pipe cannot hold the watch.
  Error readReports();
  void take(ChildRecord& record);
  void takeNews();
  // Tells the unpacker of a completed file at once, and of more bytes once
  // it waits and a step's worth has come.
  void offerNews();
  void tell(const FeedRecord& record);
  void send();
  Error conclude(int status) const;

  const Logger& log_;
  UnpackerProcess& reader_;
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

} // namespace brisvane::extract
