// The limits a process takes on before it reads a hostile archive: no core
// files, a bounded address space, no new privileges, and (where the kernel
// has Landlock) writes only beneath the extraction root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace brisvane::extract {

// The reader's address space: enough for any real 7z or RAR dictionary, far
// below what a memory bomb asks for.
inline constexpr std::uint64_t kAddressSpaceLimit = std::uint64_t{2} << 30;

// What ConfineTo could put in place beyond the limits that always hold.
struct Confinement {
  int landlockAbi = 0;         // the kernel's Landlock ABI version; 0 when it has none
  std::string withoutLandlock; // why there is no Landlock ruleset, when there is none
};

// Confines the calling process for good: RLIMIT_CORE 0; RLIMIT_AS
// kAddressSpaceLimit, or the lower hard limit the process already has (not
// under AddressSanitizer, which reserves terabytes of address space up
// front); PR_SET_NO_NEW_PRIVS; and a Landlock ruleset under which files and
// folders can be written, made, truncated, renamed and removed only beneath
// `root` (an existing folder), nothing can be executed, and, where the ABI
// offers it, no TCP port can be bound or connected to and no signal sent or
// abstract socket reached outside the process. Reading stays allowed
// everywhere. Landlock binds the calling thread and the threads it starts
// later, so call this before starting any. A kernel without Landlock is no
// failure: the result says why it is missing. Fails with the system's error
// of the step that could not be taken.
Result<Confinement> ConfineTo(const std::filesystem::path& root);

} // namespace brisvane::extract
