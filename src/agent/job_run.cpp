#include "agent/job_run.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/partial_area.h"

namespace brisvane::agent {

namespace {

using std::chrono::seconds;

constexpr seconds kFirstReportRetry{1};
constexpr seconds kLongestReportRetry{30};

} // namespace

JobRun::JobRun(api::Server& server, const api::Job& job, Logger agentLog, SleepFunction sleep,
               const std::filesystem::path& installRoot)
    : server_(server), job_(job), agentLog_(std::move(agentLog)), sleep_(std::move(sleep)),
      log_(agentLog_.With(
          {{"game", job.Game.Name}, {"install", job.InstallId}, {"action", job.Action}})),
      plan_(PlanJob(job, installRoot)), partialDir_(agent::PartialDir(installRoot, job.InstallId)) {
}

Error JobRun::Report(const Context& context, Retry retry, const api::Report& record) const {
  std::chrono::nanoseconds delay = kFirstReportRetry;
  while (true) {
    Error error = server_.Report(context, job_.InstallId, record);
    if (!error) return Error();
    if (const auto* conflict = As<api::ConflictError>(error)) {
      return Error(fmt::format("{} (now {})", ErrStopped.Message(), conflict->Status), ErrStopped);
    }
    if (Is(error, api::ErrNotPaired) || retry == Retry::Once) return error;
    // A run being stopped is no reason to announce a retry that will not come.
    if (context.Done()) return context.Err();
    agentLog_.Warn("could not report progress; retrying", {{"error", error}, {"retry_in", delay}});
    if (!sleep_(context, delay)) return context.Err();
    delay = std::min<std::chrono::nanoseconds>(2 * delay, kLongestReportRetry);
  }
}

} // namespace brisvane::agent
