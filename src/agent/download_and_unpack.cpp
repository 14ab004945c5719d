// The download of a job's archive and its extraction, overlapped: tar and
// tar.gz are unpacked while they arrive, the other formats from the moment
// their last byte is written, while the download's flush runs. Both keep out
// of the way of a game the user plays.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <system_error>

#include "agent/agent.h"
#include "agent/play_watch.h"
#include "agent/running_game.h"
#include "base/folders.h"
#include "extract/extraction.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

namespace {

// Whether the extraction ended because the work around it was stopped,
// rather than by a failure of its own.
bool stoppedFromOutside(const Error& error) {
  return Is(error, ErrCanceled) || Is(error, ErrDeadlineExceeded);
}

std::int64_t bytesOnDisk(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

} // namespace

Error Agent::downloadAndUnpack(const Context& context, const JobRun& run, const fs::path& download,
                               const fs::path& files) {
  const api::Job& job = run.Job();
  const Logger& log = run.Log();
  const std::string& format = job.Download.Format;
  const std::int64_t archiveSize = job.Download.SizeBytes;

  // The extraction counts its files on a thread of its own while this one
  // downloads; the watcher hears of them, one call at a time, only once the
  // user is told that the unpacking has begun.
  std::mutex watching;
  bool unpackingShown = false;
  std::uint64_t filesSoFar = 0;
  const auto show = [&](const JobEvent& event) {
    const std::scoped_lock lock(watching);
    watch(event);
  };
  const UnpackProgress unpacked = [&](std::uint64_t count) {
    const std::scoped_lock lock(watching);
    filesSoFar = count;
    if (unpackingShown) watch({.Job = job, .Step = JobStep::Unpacking, .Files = count});
  };

  // The transfer and the extraction both work under this context: a stop at
  // the server, or a failure of either, ends both. Progress reports go out
  // under the job's own context.
  const Context both = context.WithCancel();
  Error stopped;
  Error notStarted;
  bool begun = false;
  std::unique_ptr<extract::Unpacking> unpacking;
  std::int64_t toldUnpacking = 0; // the file's length as the growing extraction knows it

  // Looked for only while the job downloads or waits for a game to end.
  std::optional<PlayWatch> games;
  if (downloads_ == WhilePlaying::Wait) {
    games.emplace([table = processTable_, user = ::getuid()] { return RunningGame(table, user); },
                  gameLookInterval_);
  }
  // Waiting counts toward no stall limit: no transfer runs meanwhile, and a
  // growing extraction that has read all it was told of waits unwatched.
  // Once the game has ended, the watcher sees the job at `then` again.
  const auto waitForGameToEnd = [&](std::int64_t bytesDone, JobStep then) -> Error {
    if (!games) return Error();
    bool waited = false;
    TRY(games->WaitForNoGame(both, [&](const std::string& appId) {
      waited = true;
      log.Info("waiting while a game is running", {{"app_id", appId}});
      show({.Job = job,
            .Step = JobStep::Waiting,
            .BytesDone = bytesDone,
            .BytesTotal = archiveSize});
    }));
    if (waited) show({.Job = job, .Step = then, .BytesDone = bytesDone, .BytesTotal = archiveSize});
    return Error();
  };

  const auto start = [&](extract::Growth growth) {
    begun = true;
    notStarted = RemoveAll(files);
    if (!notStarted) notStarted = MakeFolder(files);
    if (!notStarted) {
      log.Info("extracting", {{"format", format}});
      auto started = unpack_(both, log, download, format, files, growth, unpacked);
      if (started) {
        unpacking = std::move(*started);
      } else {
        notStarted = started.error();
      }
    }
    if (notStarted) both.Cancel();
  };

  api::DownloadHook hook;
  hook.Started = [&](std::int64_t offset) {
    if (!extract::ReadsAsItDownloads(format)) return;
    // A transfer resumed after a game that starts the file again (the server
    // sent it whole) took away bytes the extraction has read: it starts anew.
    if (unpacking && offset < toldUnpacking) unpacking.reset();
    if (!unpacking) start(extract::Growth::Growing);
    hook.Written(offset);
  };
  hook.Written = [&](std::int64_t end) {
    toldUnpacking = end;
    if (unpacking) unpacking->Written(static_cast<std::uint64_t>(end));
  };
  hook.Finished = [&](std::int64_t size) {
    if (unpacking) {
      unpacking->Complete(static_cast<std::uint64_t>(size));
    } else if (!begun && !(games && games->Game())) {
      start(extract::Growth::Whole);
    }
  };
  const api::Progress progress = [&](std::int64_t bytesDone) {
    show({.Job = job,
          .Step = JobStep::Downloading,
          .BytesDone = bytesDone,
          .BytesTotal = archiveSize});
    api::Report update;
    update.Status = std::string(api::kStatusDownloading);
    update.BytesDone = bytesDone;
    Error error = run.Report(context, Retry::Once, update);
    if (Is(error, ErrStopped)) {
      stopped = std::move(error);
      both.Cancel();
    }
  };

  Error downloaded;
  for (;;) {
    downloaded = waitForGameToEnd(bytesOnDisk(download), JobStep::Downloading);
    if (downloaded) break;
    const Context transfer = both.WithCancel();
    if (games) games->Guard(transfer);
    downloaded = server_.Download(transfer, job.Download.Url, download, archiveSize, progress, hook,
                                  job.Download.AssetId);
    if (games) games->Guard(std::nullopt);
    // Only a game ends the transfer alone; it goes on from the bytes on disk
    // once the game has ended.
    if (!downloaded || !transfer.Done() || both.Done()) break;
  }
  Error failure = stopped ? stopped : notStarted ? notStarted : downloaded;
  Error extracted;
  if (failure) {
    if (unpacking) {
      both.Cancel();
      extracted = unpacking->Wait();
      // An extraction that failed first ended the download with it.
      if (!stopped && extracted && !stoppedFromOutside(extracted)) {
        failure = Wrap("could not extract the archive", extracted);
      }
    }
  } else {
    // A download that did not tell of its last byte, or that ended while a
    // game ran, is unpacked whole now.
    if (!begun) {
      TRY(waitForGameToEnd(archiveSize, JobStep::Unpacking));
      start(extract::Growth::Whole);
    }
    games.reset();
    if (notStarted) return notStarted;
    api::Report extracting;
    extracting.Status = std::string(api::kStatusExtracting);
    extracting.BytesDone = archiveSize;
    failure = run.Report(context, Retry::UntilDelivered, extracting);
    if (failure) {
      both.Cancel();
    } else {
      const std::scoped_lock lock(watching);
      unpackingShown = true;
      watch({.Job = job, .Step = JobStep::Unpacking, .Files = filesSoFar});
    }
    extracted = unpacking->Wait();
    if (!failure && extracted) failure = Wrap("could not extract the archive", extracted);
  }
  unpacking.reset();

  // A refused tree may hold links that lead out; none is left to follow.
  if (failure && begun) {
    if (Error removal = RemoveAll(files)) {
      log.Warn("could not remove the unpacked files", {{"error", removal}});
    }
  }
  // The next attempt would fail on the same bytes; it downloads them afresh.
  if (Is(extracted, extract::ErrDamaged)) {
    if (Error removal = RemoveAll(download)) {
      log.Warn("could not remove the damaged download", {{"error", removal}});
    }
  }
  return failure;
}

} // namespace brisvane::agent
