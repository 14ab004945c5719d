// The limits the unpacker takes on before it reads a byte of a hostile
// archive: no core files, a bounded address space and few descriptors, no
// new privileges, Landlock (where the kernel has it) so that it can read and
// write only beneath the extraction root, and a system-call filter that kills
// it on anything that would reach another process, the network or a program.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace brisvane::extract {

// The reader's address space: enough for any real 7z or RAR dictionary, far
// below what a memory bomb asks for.
inline constexpr std::uint64_t kAddressSpaceLimit = std::uint64_t{2} << 30;

// The unpacker's descriptors: the standard three, its pipes, the archive, the
// root, and one open folder per level of the tree while the links are
// checked at the end; no real game is nested this deep.
inline constexpr std::uint64_t kOpenFilesLimit = 256;

// What ConfineTo could put in place beyond the limits that always hold.
struct Confinement {
  int landlockAbi = 0;         // the kernel's Landlock ABI version; 0 when it has none
  std::string withoutLandlock; // why there is no Landlock ruleset, when there is none
};

// Confines the calling process for good; `root` is a descriptor of the
// extraction root (a folder; O_PATH will do), opened with everything else
// the process will read before this is called:
// - RLIMIT_CORE 0; RLIMIT_NOFILE kOpenFilesLimit; RLIMIT_AS
//   kAddressSpaceLimit, except in a sanitizer's build, which reserves
//   terabytes of address space up front (a limit already lower stays);
// - PR_SET_NO_NEW_PRIVS;
// - a Landlock ruleset under which files and folders can be read, written,
//   made, truncated, renamed and removed only beneath the root, nothing can
//   be executed, and, where the ABI offers it, no TCP port can be bound or
//   connected to and no signal sent or abstract socket reached outside the
//   process. A kernel without Landlock is no failure: the result says why it
//   is missing. Landlock binds the calling thread and the threads it starts
//   later, so call this before starting any;
// - a seccomp filter, on every thread, that kills the process on any call
//   that makes or uses a socket, runs a program, traces or reads another
//   process, mounts, submits io_uring work (which no filter sees), or changes
//   a file's mode, owner or times by path. Modes are set when a file is
//   made, and times only through descriptors (futimens).
// Fails with the system's error of the step that could not be taken.
Result<Confinement> ConfineTo(int root);

} // namespace brisvane::extract
