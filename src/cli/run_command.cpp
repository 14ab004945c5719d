#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

#include "agent/agent.h"
#include "api/client.h"
#include "base/signals.h"
#include "cli/build_version.h"
#include "cli/commands.h"
#include "cli/flags.h"
#include "cli/job_state.h"
#include "cli/job_state_writer.h"
#include "cli/progress_line.h"
#include "cli/run_lock.h"
#include "config/config.h"
#include "extract/confined.h"
#include "extract/unpacker_process.h"
#include "steam/client.h"
#include "steam/compat_tools.h"
#include "steam/discovery.h"

namespace brisvane::cli {

namespace {

// The black-box tests shorten the 30-second pause between attempts to reach
// Steam, the stall limits of downloads (120 s) and of extraction (60 s) and
// the 5 s between looks for a running game with these variables (whole
// milliseconds); users have no reason to set them.
constexpr const char* kSteamRetryForTests = "BRISVANE_TEST_STEAM_RETRY_MS";
constexpr const char* kDownloadStallForTests = "BRISVANE_TEST_DOWNLOAD_STALL_MS";
constexpr const char* kExtractStallForTests = "BRISVANE_TEST_EXTRACT_STALL_MS";
constexpr const char* kGameLookForTests = "BRISVANE_TEST_GAME_LOOK_MS";

// The variable's value, or zero when it is unset or no positive number.
std::chrono::nanoseconds testMilliseconds(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return std::chrono::nanoseconds(0);
  long long milliseconds = 0;
  const std::string_view value(text);
  const auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), milliseconds);
  if (error != std::errc() || end != value.data() + value.size() || milliseconds <= 0) {
    return std::chrono::nanoseconds(0);
  }
  return std::chrono::milliseconds(milliseconds);
}

// The tools Steam has now, or no list at all when Steam is not found.
std::optional<std::vector<std::string>> installedCompatTools() {
  auto root = steam::FindRoot();
  if (!root) return std::nullopt;
  return steam::CompatTools(*root);
}

} // namespace

Error Run(const Arguments& args, Streams io) {
  bool once = false;
  bool verbose = false;
  bool downloadWhilePlaying = false;
  FlagSet flags("run");
  flags.Bool("once", &once, "handle what is waiting, then exit");
  flags.Bool("verbose", &verbose, "log more");
  flags.Bool("download-while-playing", &downloadWhilePlaying,
             "download and unpack while a game is running, instead of waiting for it to end");
  TRY(flags.Parse(args, io.err));

  const LogLevel level = verbose ? LogLevel::Debug : LogLevel::Info;
  // In a terminal, the log makes room for the progress line; under the
  // service it goes to the journal untouched.
  const std::shared_ptr<ProgressLine> terminal = ProgressLine::ForStandardError();
  const Logger log =
      terminal ? Logger(level, [terminal](std::string_view line) { terminal->WriteLog(line); })
               : Logger::ToStandardError(level);
  TRY_ASSIGN(const config::Config configuration, config::Load());
  // Taken before the server hears of this run, and held until it ends.
  TRY_ASSIGN(const std::filesystem::path lockPath, RunLockPath());
  TRY_ASSIGN(const RunLock lock, RunLock::Take(lockPath));
  api::ClientOptions clientOptions;
  if (const auto stallLimit = testMilliseconds(kDownloadStallForTests); stallLimit.count() > 0) {
    clientOptions.StallLimit = stallLimit;
  }
  TRY_ASSIGN(api::Client server,
             api::Client::New(configuration.Server, configuration.Token, clientOptions));
  server.Version = std::string(BuildVersion());
  steam::Client steam = steam::NewClient();

  agent::AgentOptions options;
  options.InstallRoot = configuration.InstallRoot;
  options.Log = log;
  options.CompatTools = installedCompatTools;
  options.SteamRetry = testMilliseconds(kSteamRetryForTests); // zero: the agent's default
  options.UnpackerReady = [] { return extract::CheckUnpacker(); };
  options.GameLookInterval = testMilliseconds(kGameLookForTests);
  options.Downloads =
      downloadWhilePlaying ? agent::WhilePlaying::Download : agent::WhilePlaying::Wait;
  if (const auto stallLimit = testMilliseconds(kExtractStallForTests); stallLimit.count() > 0) {
    options.Unpack = [stallLimit, installRoot = configuration.InstallRoot](
                         const Context& group, const Logger& jobLog,
                         const std::filesystem::path& archive, extract::Format format,
                         const std::filesystem::path& root, extract::Growth growth,
                         const agent::UnpackProgress& progress) {
      extract::ConfinedOptions confined;
      confined.StallLimit = stallLimit;
      confined.FilesWritten = progress;
      confined.InstallRoot = installRoot;
      return extract::StartConfined(group, jobLog, archive, format, root, growth, confined);
    };
  }
  if (auto state = config::UserStateDirectory()) {
    options.ShortcutRecords = *state / "brisvane-companion" / "shortcuts.json";
  } else {
    // Only a crash at the wrong moment would be the worse for it.
    log.Warn("cannot keep shortcut records", {{"error", state.error()}});
  }
  // For `status`. Without a state folder the warning above has said enough.
  std::optional<JobStateWriter> jobState;
  if (auto path = JobStatePath()) jobState.emplace(*path, log);
  options.Watcher = [&terminal, &jobState](const agent::JobEvent& event) {
    if (terminal) terminal->Observe(event);
    if (jobState) jobState->Observe(event);
  };
  agent::Agent worker(server, steam, std::move(options));

  TRY_ASSIGN(auto signals, SignalContext::Watch(Context::Background()));
  const Context& context = signals->Scope();
  if (once) {
    auto handled = worker.RunOnce(context);
    log.Info("handled waiting work", {{"jobs", handled ? *handled : 0}});
    signals.reset();
    return handled ? Error() : handled.error();
  }
  log.Info("brisvane-companion running", {{"version", BuildVersion()},
                                          {"server", configuration.Server},
                                          {"install_root", configuration.InstallRoot}});
  Error error = worker.Run(context);
  signals.reset();
  return error;
}

} // namespace brisvane::cli
