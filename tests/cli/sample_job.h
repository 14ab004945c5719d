// The job the tests of what the user sees follow.
#pragma once

#include "api/records.h"

namespace brisvane::cli {

// An install job for "Celeste", install id "i-1".
inline api::Job CelesteJob() {
  api::Job job;
  job.InstallId = "i-1";
  job.Action = "install";
  job.Game.Name = "Celeste";
  return job;
}

} // namespace brisvane::cli
