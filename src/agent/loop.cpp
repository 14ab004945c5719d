#include <algorithm>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/quote.h"
#include "extract/confined.h"

namespace brisvane::agent {

namespace {

using std::chrono::seconds;

constexpr seconds kDefaultPollWait{25};
constexpr seconds kDefaultSteamRetry{30};
constexpr seconds kFirstPollBackoff{5};
constexpr seconds kLongestPollBackoff{300};
constexpr seconds kFirstReportRetry{1};
constexpr seconds kLongestReportRetry{30};

} // namespace

void Agent::defaults() {
  if (PollWait <= PollWait.zero()) PollWait = kDefaultPollWait;
  if (SteamRetry <= SteamRetry.zero()) SteamRetry = kDefaultSteamRetry;
  if (!FreeSpace) FreeSpace = freeSpace;
  if (!Unpack) {
    Unpack = [](const Context& group, const Logger& log, const std::filesystem::path& archive,
                std::string_view format, const std::filesystem::path& root,
                extract::Growth growth) {
      return extract::StartConfined(group, log, archive, format, root, growth);
    };
  }
  if (!Log) Log = Logger::ToStandardError(LogLevel::Info);
  if (!CompatTools) CompatTools = [] { return std::optional<std::vector<std::string>>(); };
  if (!Sleep)
    Sleep = [](const Context& context, std::chrono::nanoseconds duration) {
      return sleep(context, duration);
    };
}

Error Agent::Run(const Context& context) {
  defaults();
  sendInfo(context);
  std::chrono::nanoseconds delay{0};
  while (!context.Done()) {
    auto jobs = Server->Jobs(context, PollWait);
    if (!jobs) {
      if (Is(jobs.error(), api::ErrNotPaired)) return jobs.error();
      delay =
          std::clamp<std::chrono::nanoseconds>(2 * delay, kFirstPollBackoff, kLongestPollBackoff);
      Log->Warn("cannot reach the server", {{"error", jobs.error()}, {"retry_in", delay}});
      Sleep(context, delay);
      continue;
    }
    if (delay > delay.zero()) {
      Log->Info("reconnected to the server");
      sendInfo(context);
      delay = delay.zero();
    }
    for (const api::Job& job : *jobs)
      Handle(context, job);
  }
  return Error();
}

Result<int> Agent::RunOnce(const Context& context) {
  defaults();
  sendInfo(context);
  TRY_ASSIGN(const std::vector<api::Job> jobs, Server->Jobs(context, std::chrono::seconds(0)));
  for (const api::Job& job : jobs)
    Handle(context, job);
  return static_cast<int>(jobs.size());
}

void Agent::sendInfo(const Context& context) {
  if (Error error = Server->Info(context, CompatTools())) {
    Log->Warn("could not report this device's details", {{"error", error}});
  }
}

void Agent::Handle(const Context& context, const api::Job& job) {
  defaults();
  const Logger log =
      Log->With({{"game", job.Game.Name}, {"install", job.InstallID}, {"action", job.Action}});
  log.Info("starting");

  result done;
  Error error;
  if (job.Action == api::kActionRemove) {
    error = remove(context, log, job);
  } else if (job.Action == api::kActionInstall) {
    error = install(context, log, job, done);
  } else {
    error =
        Error(fmt::format("this companion does not know how to {}; update it", Quote(job.Action)));
  }

  if (!error) {
    log.Info("done");
    return;
  }
  if (Is(error, ErrStopped)) {
    log.Info("stopped", {{"reason", error}});
    undo(context, done.appID, done.installPath, log, job);
    return;
  }
  if (context.Done()) {
    log.Info("stopped", {{"reason", error}});
    return;
  }
  log.Error("failed", {{"error", error}});
  api::Report failure;
  failure.Status = api::kStatusFailed;
  failure.Error = error.Message();
  if (done.appID != 0) failure.SteamAppID = std::to_string(done.appID);
  if (!done.installPath.empty()) failure.InstallPath = done.installPath;
  if (Error reportError = report(context, job.InstallID, Retry::UntilDelivered, failure)) {
    log.Warn("could not report the failure", {{"error", reportError}});
  } else if (done.appID != 0) {
    // The server knows the shortcut now and names it in the next attempt.
    dropShortcutRecord(log, job.InstallID, done.appID);
  }
}

Error Agent::report(const Context& context, const std::string& installId, Retry retry,
                    const api::Report& record) {
  std::chrono::nanoseconds delay = kFirstReportRetry;
  while (true) {
    Error error = Server->Report(context, installId, record);
    if (!error) return Error();
    if (const auto* conflict = As<api::ConflictError>(error)) {
      return Error(fmt::format("{} (now {})", ErrStopped.Message(), conflict->Status), ErrStopped);
    }
    if (Is(error, api::ErrNotPaired) || retry == Retry::Once) return error;
    // A run being stopped is no reason to announce a retry that will not come.
    if (context.Done()) return context.Err();
    Log->Warn("could not report progress; retrying", {{"error", error}, {"retry_in", delay}});
    if (!Sleep(context, delay)) return context.Err();
    delay = std::min<std::chrono::nanoseconds>(2 * delay, kLongestReportRetry);
  }
}

} // namespace brisvane::agent
