// The download of a job's archive and its extraction, overlapped: tar and
// tar.gz are unpacked while they arrive, the other formats from the moment
// their last byte is written, while the download's flush runs.
#include <memory>
#include <mutex>

#include "agent/agent.h"
#include "base/folders.h"
#include "extract/archive.h"

namespace brisvane::agent {

namespace fs = std::filesystem;

namespace {

// Whether the extraction ended because the work around it was stopped,
// rather than by a failure of its own.
bool stoppedFromOutside(const Error& error) {
  return Is(error, ErrCanceled) || Is(error, ErrDeadlineExceeded);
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
    start(extract::Growth::Growing);
    if (unpacking) unpacking->Written(static_cast<std::uint64_t>(offset));
  };
  hook.Written = [&](std::int64_t end) {
    if (unpacking) unpacking->Written(static_cast<std::uint64_t>(end));
  };
  hook.Finished = [&](std::int64_t size) {
    if (unpacking) {
      unpacking->Complete(static_cast<std::uint64_t>(size));
    } else if (!begun) {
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

  const Error downloaded = server_.Download(both, job.Download.Url, download, archiveSize, progress,
                                            hook, job.Download.AssetId);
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
    // A download that did not tell of its last byte is unpacked whole now.
    if (!begun) start(extract::Growth::Whole);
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
