// The child side of a confined extraction: the program started again with an
// internal command, confined, unpacking one archive and reporting to its
// parent over a pipe.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::extract {

// The internal command that runs the child; the usage does not list it.
inline constexpr std::string_view kChildCommand = "__extract";

// The descriptor on which the child finds the pipe to its parent.
inline constexpr int kReportDescriptor = 3;

// The flag after the root that says the archive file is still being written.
inline constexpr std::string_view kGrowingFlag = "--growing";

// With kGrowingFlag, the descriptor on which the child learns how far the
// archive file is written: FeedRecords from the parent.
inline constexpr int kFeedDescriptor = 4;

// The flag, followed by a folder, that names the install root in the failure
// of an extraction that would fill its disk (ReserveOptions::Folder).
inline constexpr std::string_view kInstallRootFlag = "--install-root";

// Runs the child, given the arguments after kChildCommand: the parent's
// process id, the format, the archive's path and the extraction root's path,
// then kGrowingFlag when the file is still being written, and kInstallRootFlag
// with a folder when one is named. It dies with the
// parent, closes every descriptor above the ones it uses, ignores SIGINT and
// SIGTERM (its parent ends it), makes the root when missing, confines itself
// (ConfineTo), reports Progress at least every second while it unpacks as
// Archive does (following the file through kFeedDescriptor, and reporting
// each wait for more of it, with kGrowingFlag), and reports the outcome
// last. Returns the exit status: 0 once the outcome is reported, whatever it
// is; 1 when the parent is gone; 2 with a line on `errors` when the
// arguments are wrong or a descriptor it needs is no pipe.
int RunChild(const std::vector<std::string>& args, std::ostream& errors);

} // namespace brisvane::extract
