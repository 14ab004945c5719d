// The agent: the loop that asks the server for jobs and carries each one out,
// reporting every step, retrying reports, and undoing a job the server stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "extract/unpacking.h"

namespace brisvane::agent {

// The server refused a report because the install was stopped there.
inline const Error ErrStopped = Error("stopped at the server's request");

// Receives the number of bytes now in the download file.
using Progress = std::function<void(std::int64_t bytesDone)>;

// Told, on the download's thread, how the download file comes along.
using DownloadHook = api::DownloadHook;

// An image as the server sent it: its bytes, its content type, and the
// failure that cut it short, if any.
using Fetched = api::Fetched;

// What the agent needs of the Brisvane server. Errors that are or wrap
// api::ErrNotPaired mean the server no longer accepts this device; Report
// fails with an api::ConflictError in its chain when the install has moved
// to another status at the server.
class Server {
public:
  virtual ~Server() = default;
  // Resumes the partial file at `destination` until it holds `expectedSize`
  // bytes, calling `progress` and `hook` on this thread as data arrive.
  virtual Error Download(const Context& context, const std::string& address,
                         const std::filesystem::path& destination, std::int64_t expectedSize,
                         const Progress& progress, const DownloadHook& hook) = 0;
  virtual Fetched Fetch(const Context& context, const std::string& address) = 0;
  // Sends the device details; no list (as distinct from an empty one) when
  // Steam was not found.
  virtual Error Info(const Context& context,
                     const std::optional<std::vector<std::string>>& compatTools) = 0;
  // The jobs waiting for this device, in the order to carry them out; the
  // server may hold the request up to `wait` while nothing is waiting.
  virtual Result<std::vector<api::Job>> Jobs(const Context& context,
                                             std::chrono::nanoseconds wait) = 0;
  virtual Error Report(const Context& context, const std::string& installId,
                       const api::Report& report) = 0;
};

// What the agent needs of Steam's client. Ready fails with an error wrapping
// steam::ErrSteamUnreachable while Steam cannot be driven.
class Steam {
public:
  virtual ~Steam() = default;
  // The new shortcut's app id.
  virtual Result<std::uint32_t> AddShortcut(const Context& context, const std::string& name,
                                            const std::string& executable,
                                            const std::string& startDir,
                                            const std::string& launchOptions) = 0;
  virtual Error Ready(const Context& context) = 0;
  virtual Error RemoveShortcut(const Context& context, std::uint32_t appId) = 0;
  // `format` is the image's extension ("jpg", "png"); `slot` Steam's artwork slot.
  virtual Error SetArtwork(const Context& context, std::uint32_t appId, std::string_view image,
                           const std::string& format, int slot) = 0;
  virtual Error SetShortcutLaunchOptions(const Context& context, std::uint32_t appId,
                                         const std::string& launchOptions) = 0;
  virtual Error SetShortcutName(const Context& context, std::uint32_t appId,
                                const std::string& name) = 0;
  virtual Error SpecifyCompatTool(const Context& context, std::uint32_t appId,
                                  const std::string& toolName) = 0;
};

// What an install has put in place so far.
struct result {
  std::uint32_t appID = 0; // the shortcut this run added; 0 when none
  std::string installPath; // the game's folder once placed; empty before
};

// Image addresses by artwork slot key; no address for none.
using Artwork = std::map<std::string, std::optional<std::string>>;

// Whether a report is retried until delivered or sent once.
enum class Retry { Once, UntilDelivered };

using CompatToolsSource = std::function<std::optional<std::vector<std::string>>()>;
using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;
// Starts unpacking the archive at `archive`, of `format`, into the folder
// `root` as extract::StartConfined does: under `group`, which its failure
// cancels, and, with extract::Growth::Growing, while the file is still being
// written.
using Unpacker = std::function<Result<std::unique_ptr<extract::Unpacking>>(
    const Context& group, const Logger& log, const std::filesystem::path& archive,
    std::string_view format, const std::filesystem::path& root, extract::Growth growth)>;
// Waits `duration` or until the context ends: true when the whole duration passed.
using SleepFunction =
    std::function<bool(const Context& context, std::chrono::nanoseconds duration)>;

// The worker. The caller fills the fields; `defaults` fills the unset ones.
// Server and Steam are borrowed and must outlive the agent's calls. Runs on
// the caller's thread, one job at a time.
struct Agent {
  agent::Server* Server = nullptr;
  agent::Steam* Steam = nullptr;
  std::filesystem::path InstallRoot;
  // The compatibility tools on this device, asked each time the device
  // details are sent; by default no list.
  CompatToolsSource CompatTools;
  // By default INFO and above on standard error.
  std::optional<Logger> Log;
  std::chrono::nanoseconds PollWait{0};   // default 25 s
  std::chrono::nanoseconds SteamRetry{0}; // default 30 s
  FreeSpaceQuery FreeSpace;               // default freeSpace
  // How `place` unpacks the download, beside it where the format allows; by
  // default in a confined child process (extract::StartConfined). Unit tests
  // put an extraction in this process here.
  Unpacker Unpack;
  // How the agent waits between attempts; by default brisvane::sleep. Tests
  // put a recording one here instead of waiting for real.
  SleepFunction Sleep;
  // The file that keeps, by install id, the app id of each shortcut added
  // but not yet accepted by the server in a report, so that the next attempt
  // after a crash removes it instead of leaving a duplicate. Made (0600, its
  // folder 0700) when first needed; when empty, no record is kept.
  std::filesystem::path ShortcutRecords;

  // Polls and handles jobs until the context ends (success) or the server no
  // longer accepts the device (the ErrNotPaired error). Other failures are
  // logged and retried with a back-off of 5 s doubling to 5 min.
  Error Run(const Context& context);
  // One immediate poll and its jobs: the number of jobs received, or the
  // poll's error without any retry.
  Result<int> RunOnce(const Context& context);
  // Carries one job to its end: logs the outcome, reports a failure, undoes
  // a job the server stopped.
  void Handle(const Context& context, const api::Job& job);

  // The parts below are the agent's own; they are declared here so that the
  // agent's files and tests share them.

  void defaults();
  // One status report, retried (1 s doubling to 30 s, without end) when
  // `retry` says so. A refusal becomes an error wrapping ErrStopped.
  Error report(const Context& context, const std::string& installId, Retry retry,
               const api::Report& record);
  void sendInfo(const Context& context);

  // Installs the game of an "install" job; the result tells how far it got,
  // also on failure.
  Error install(const Context& context, const Logger& log, const api::Job& job, result& done);
  Error place(const Context& context, const std::filesystem::path& installPath, const Logger& log,
              const api::Job& job);
  // Downloads the job's archive to `download` and unpacks it into `files`,
  // each format as early as it can be: tar and tar.gz while they arrive,
  // the others once the last byte is written, beside the download's flush.
  // Reports progress, then "extracting" once the download is complete and
  // flushed. Fails with the stop error, the download's error, or "could not
  // extract the archive: <cause>"; either failure ends the other work. After
  // a failure `files` is gone once it was begun, and `download` is kept for
  // the next attempt unless its bytes failed a checksum (extract::ErrChecksum),
  // when it is removed so that the next attempt downloads it afresh.
  Error downloadAndUnpack(const Context& context, const Logger& log, const api::Job& job,
                          const std::filesystem::path& download,
                          const std::filesystem::path& files);
  bool alreadyPlaced(const std::filesystem::path& installPath, const api::Job& job) const;
  // Returns once Steam answers, waiting SteamRetry between attempts.
  Error waitForSteam(const Context& context, const Logger& log);
  // The job's own folder in the partial area; refuses an id that is not one
  // plain path component.
  Result<std::filesystem::path> partialDir(const std::string& installId) const;
  // The partial area: every job's unfinished download, directly in InstallRoot.
  std::filesystem::path partialArea() const;
  // Whether a cleaned absolute path is the partial area or lies inside it,
  // under any spelling that names it: letter case aside (install roots on
  // case-folding file systems), or a folder that is the very same one on disk.
  bool inPartialArea(const std::filesystem::path& path) const;

  // The shortcut records (see ShortcutRecords). A file that cannot be read or
  // written, or is damaged, is logged as a warning and counts as empty.
  std::optional<std::uint32_t> recordedShortcut(const Logger& log,
                                                const std::string& installId) const;
  void recordShortcut(const Logger& log, const std::string& installId, std::uint32_t appId) const;
  // Forgets the record of `installId` only while it still holds `appId`.
  void dropShortcutRecord(const Logger& log, const std::string& installId,
                          std::uint32_t appId) const;

  Error remove(const Context& context, const Logger& log, const api::Job& job);
  void undo(const Context& context, std::uint32_t appId, const std::string& installPath,
            const Logger& log, const api::Job& job);
  // Whether a cleaned absolute path lies strictly inside InstallRoot.
  bool inside(const std::filesystem::path& path) const;

  void setArtwork(const Context& context, std::uint32_t appId, const Artwork& artwork,
                  const Logger& log);
};

// Whether a launch program runs natively (and so needs execute bits): names
// ending in .x86_64, .x86, .sh or .appimage, in any letter case.
bool native(std::string_view program);

// Bytes available to unprivileged users in `folder`, made first if missing.
Result<std::uint64_t> freeSpace(const std::filesystem::path& folder);

// "1023 MB", "1.5 GB": a byte count for messages.
std::string size(std::uint64_t bytes);

// A decimal app id that fits 32 bits unsigned, or nothing.
std::optional<std::uint32_t> parseAppId(std::string_view text);

// The app id of the job's earlier install when the server sent one that reads
// as an app id, or nothing.
std::optional<std::uint32_t> previousAppId(const api::Job& job);

} // namespace brisvane::agent
