// Starting the unpacker and owning the process: where it is, how it is
// started, and its end on every way out.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "extract/format.h"

namespace brisvane::extract {

// The unpacker that belongs to the running program: kUnpackerName in the
// folder of the program's own file, as /proc/self/exe resolves it. Fails with
// the system's error when that cannot be read.
Result<std::filesystem::path> UnpackerBesideProgram();

// Fails with "the unpacker is missing: expected it at <path>" (the path
// quoted when it needs to be) when `program`, by default
// UnpackerBesideProgram(), is no file that this user may run.
Error CheckUnpacker(const std::filesystem::path& program = {});

// A started unpacker: killed and reaped on every way out unless reaped already.
class UnpackerProcess {
public:
  explicit UnpackerProcess(pid_t pid) : pid_(pid) {}
  ~UnpackerProcess();
  UnpackerProcess(const UnpackerProcess&) = delete;
  UnpackerProcess& operator=(const UnpackerProcess&) = delete;

  // Kills and reaps it, unless it is reaped already.
  void Kill();
  // The wait status. The process has ended or been killed, so the wait is short.
  int Reap();

private:
  pid_t pid_;
};

// What the unpacker is started on.
struct UnpackerLaunch {
  std::filesystem::path Program;
  extract::Format Format = extract::Format::Zip;
  std::filesystem::path Archive;
  std::filesystem::path Root;
  std::filesystem::path InstallRoot;    // none when empty
  int ReportEnd = -1;                   // the report pipe's write end
  int FeedEnd = -1;                     // the feed pipe's read end, for a growing file
  std::vector<std::string> Environment; // its whole environment, "NAME=value"
};

// Starts the unpacker with the report pipe's write end as kReportDescriptor
// and, for a growing file, the feed pipe's read end as kFeedDescriptor;
// /dev/null as standard input and output, standard error shared (for a
// sanitizer's report), and no other descriptor; every signal at its default
// and none blocked; launch.Environment as its whole environment.
// Fails with "posix_spawn <program>: <reason>".
Result<pid_t> SpawnUnpacker(const UnpackerLaunch& launch);

// A pipe for the unpacker, in the parent: each end at `lowest` or above,
// above the descriptors the unpacker gets its ends on, so that moving one
// end there cannot overwrite the other. Both ends close on exec.
Result<std::pair<int, int>> PipeAbove(int lowest);

} // namespace brisvane::extract
