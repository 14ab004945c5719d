// One job as the agent carries it out: the job and its plan, the logger that
// names it, the status reports sent for it, and its own folder in the
// partial area.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "agent/job_plan.h"
#include "api/records.h"
#include "api/server.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace brisvane::agent {

// The server refused a report because the install was stopped there.
inline const Error ErrStopped = Error("stopped at the server's request");

// Whether a report is retried until delivered or sent once.
enum class Retry { Once, UntilDelivered };

// Waits `duration` or until the context ends: true when the whole duration passed.
using SleepFunction =
    std::function<bool(const Context& context, std::chrono::nanoseconds duration)>;

// Made by the agent for each job it handles and shared by the install,
// removal and undo steps. Borrows `server` and `job`, which must outlive it.
class JobRun {
public:
  // `agentLog` is the agent's own logger, `sleep` how it waits between
  // report attempts, `installRoot` the folder whose partial area holds the
  // job's folder.
  JobRun(api::Server& server, const api::Job& job, Logger agentLog, SleepFunction sleep,
         const std::filesystem::path& installRoot);

  const api::Job& Job() const { return job_; }
  // The job's values read once (PlanJob), or why they cannot be acted on.
  const Result<JobPlan>& Plan() const { return plan_; }
  // The agent's logger with the job's game, install id and action.
  const Logger& Log() const { return log_; }
  // The job's own folder in the partial area, or PartialDir's refusal of an
  // install id that cannot name one.
  const Result<std::filesystem::path>& PartialDir() const { return partialDir_; }

  // Sends one status report for the job, retried (1 s doubling to 30 s,
  // without end, each retry logged through the agent's logger) when `retry`
  // says so. A refusal because the install moved on at the server becomes
  // an error wrapping ErrStopped; an error that is or wraps
  // api::ErrNotPaired comes back at once; a context that ends during the
  // retries gives its own error.
  Error Report(const Context& context, Retry retry, const api::Report& record) const;

private:
  api::Server& server_;
  const api::Job& job_;
  Logger agentLog_;
  SleepFunction sleep_;
  Logger log_;
  Result<JobPlan> plan_;
  Result<std::filesystem::path> partialDir_;
};

} // namespace brisvane::agent
