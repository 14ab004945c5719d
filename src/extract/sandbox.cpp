#include "extract/sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/system_error.h"

namespace brisvane::extract {

namespace {

// The installed kernel headers may predate the ABI the running kernel offers,
// so the layout and the rights of later ABIs are spelt out here.
struct RulesetAttributes {
  std::uint64_t handledFileSystem = 0; // ABI 1
  std::uint64_t handledNetwork = 0;    // ABI 4
  std::uint64_t scoped = 0;            // ABI 6
};

struct PathBeneath {
  std::uint64_t allowed;
  std::int32_t parentFd;
} __attribute__((packed));

constexpr int kRulePathBeneath = 1;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

constexpr std::uint64_t kExecute = 1ULL << 0;
constexpr std::uint64_t kWriteFile = 1ULL << 1;
constexpr std::uint64_t kReadFile = 1ULL << 2;
constexpr std::uint64_t kReadDir = 1ULL << 3;
constexpr std::uint64_t kRemoveDir = 1ULL << 4;
constexpr std::uint64_t kRemoveFile = 1ULL << 5;
constexpr std::uint64_t kMakeChar = 1ULL << 6;
constexpr std::uint64_t kMakeDir = 1ULL << 7;
constexpr std::uint64_t kMakeReg = 1ULL << 8;
constexpr std::uint64_t kMakeSock = 1ULL << 9;
constexpr std::uint64_t kMakeFifo = 1ULL << 10;
constexpr std::uint64_t kMakeBlock = 1ULL << 11;
constexpr std::uint64_t kMakeSym = 1ULL << 12;
constexpr std::uint64_t kRefer = 1ULL << 13;    // ABI 2
constexpr std::uint64_t kTruncate = 1ULL << 14; // ABI 3
constexpr std::uint64_t kIoctlDev = 1ULL << 15; // ABI 5

constexpr std::uint64_t kBindTcp = 1ULL << 0;    // ABI 4
constexpr std::uint64_t kConnectTcp = 1ULL << 1; // ABI 4

constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0; // ABI 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;             // ABI 6

// What the writer does beneath the root (reading back what it wrote, for a
// RAR file copy and the final check of links); device nodes, FIFOs and
// sockets it never makes.
constexpr std::uint64_t kAllowedBeneathRoot = kReadFile | kReadDir | kWriteFile | kRemoveDir |
                                              kRemoveFile | kMakeDir | kMakeReg | kMakeSym |
                                              kRefer | kTruncate;

// Every right of the file system, by ABI version.
std::uint64_t handledFileSystem(int abi) {
  std::uint64_t rights = kExecute | kWriteFile | kReadFile | kReadDir | kRemoveDir | kRemoveFile |
                         kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock |
                         kMakeSym;
  if (abi >= 2) rights |= kRefer;
  if (abi >= 3) rights |= kTruncate;
  if (abi >= 5) rights |= kIoctlDev;
  return rights;
}

// Lowers the limit to `value`, or keeps it where it is already lower: an
// unprivileged process cannot raise its hard limit.
Error limit(int resource, std::uint64_t value, std::string_view name) {
  rlimit bound{};
  if (::getrlimit(resource, &bound) != 0) {
    return SystemError(fmt::format("getrlimit {}", name), errno);
  }
  const rlim_t lowered = std::min<rlim_t>(value, bound.rlim_max);
  bound = {lowered, lowered};
  if (::setrlimit(resource, &bound) != 0) {
    return SystemError(fmt::format("setrlimit {}", name), errno);
  }
  return Error();
}

Error addRule(int ruleset, std::uint64_t rights, int folder) {
  const PathBeneath rule{rights, folder};
  if (::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0U) != 0) {
    return SystemError("landlock_add_rule", errno);
  }
  return Error();
}

// Applies the ruleset; `abi` is the kernel's version, at least 1.
Error restrictTo(int root, int abi) {
  RulesetAttributes attributes;
  attributes.handledFileSystem = handledFileSystem(abi);
  if (abi >= 4) attributes.handledNetwork = kBindTcp | kConnectTcp;
  if (abi >= 6) attributes.scoped = kScopeAbstractUnixSocket | kScopeSignal;
  // An older kernel takes the larger structure as long as the fields it does
  // not know are zero.
  const FileDescriptor ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U)));
  if (!ruleset) return SystemError("landlock_create_ruleset", errno);
  TRY(addRule(ruleset.Get(), kAllowedBeneathRoot & attributes.handledFileSystem, root));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers list the process's threads and read its mappings when
  // they report (LeakSanitizer at every end): its own /proc folder, read
  // only, in their builds alone.
  TRY_ASSIGN(const File self, File::Open("/proc/self", O_PATH | O_DIRECTORY));
  TRY(addRule(ruleset.Get(), (kReadFile | kReadDir) & attributes.handledFileSystem,
              self.Descriptor()));
#endif
  if (::syscall(SYS_landlock_restrict_self, ruleset.Get(), 0U) != 0) {
    return SystemError("landlock_restrict_self", errno);
  }
  return Error();
}

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "the unpacker's system-call filter knows only x86-64 and AArch64"
#endif

// Linux 6.6's, the same number on every architecture; older headers lack it.
#ifdef __NR_fchmodat2
constexpr std::uint32_t kChangeModeAt2 = __NR_fchmodat2;
#else
constexpr std::uint32_t kChangeModeAt2 = 452;
#endif

// The calls that kill the unpacker. Those that exist only on some
// architectures are asked by name.
std::vector<std::uint32_t> killedCalls() {
  std::vector<std::uint32_t> calls = {
      // sockets: the session bus, the network
      __NR_socket,
      __NR_socketpair,
      __NR_connect,
      __NR_bind,
      __NR_listen,
      __NR_accept,
      __NR_accept4,
      // programs and other processes
      __NR_execve,
      __NR_execveat,
      __NR_process_vm_readv,
      __NR_process_vm_writev,
      // mounts
      __NR_mount,
      __NR_umount2,
      __NR_pivot_root,
      __NR_open_tree,
      __NR_move_mount,
      __NR_fsopen,
      __NR_fsconfig,
      __NR_fsmount,
      __NR_fspick,
      __NR_mount_setattr,
      // io_uring runs its operations where no filter sees them
      __NR_io_uring_setup,
      __NR_io_uring_enter,
      __NR_io_uring_register,
      // metadata by path, which Landlock does not cover
      __NR_fchmodat,
      kChangeModeAt2,
      __NR_fchownat,
#ifdef __NR_chmod
      __NR_chmod,
      __NR_chown,
      __NR_lchown,
      __NR_utime,
      __NR_utimes,
      __NR_futimesat,
#endif
  };
  // LeakSanitizer stops the process's threads with ptrace to look for leaks
  // at its end.
#if !defined(__SANITIZE_ADDRESS__)
  calls.push_back(__NR_ptrace);
#endif
  return calls;
}

sock_filter statement(std::uint16_t code, std::uint32_t value) { return {code, 0, 0, value}; }

// Jumps are counted in instructions skipped.
sock_filter jump(std::uint16_t test, std::uint32_t value, std::uint8_t ifTrue,
                 std::uint8_t otherwise) {
  return {static_cast<std::uint16_t>(BPF_JMP | test | BPF_K), ifTrue, otherwise, value};
}

sock_filter jumpIfEqual(std::uint32_t value, std::uint8_t ifEqual, std::uint8_t otherwise) {
  return jump(BPF_JEQ, value, ifEqual, otherwise);
}

// A deny-list: everything else that glibc, libarchive and a sanitizer's
// runtime may call stays allowed.
std::vector<sock_filter> filterProgram() {
  const sock_filter kill = statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  const sock_filter allow = statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  const auto load = [](std::size_t offset) {
    return statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
  };
  std::vector<sock_filter> program = {
      // Another ABI (i386's on x86-64) numbers its calls otherwise.
      load(offsetof(seccomp_data, arch)),
      jumpIfEqual(kArchitecture, 1, 0),
      kill,
      load(offsetof(seccomp_data, nr)),
  };
#if defined(__x86_64__)
  // So does x32, under the same architecture with this bit set.
  program.push_back(jump(BPF_JGE, __X32_SYSCALL_BIT, 0, 1));
  program.push_back(kill);
#endif
  for (const std::uint32_t call : killedCalls()) {
    program.push_back(jumpIfEqual(call, 0, 1));
    program.push_back(kill);
  }
  // utimensat is futimens when its path is null: both words of the
  // argument zero, whatever the byte order.
  const std::size_t path = offsetof(seccomp_data, args) + sizeof(std::uint64_t);
  const std::vector<sock_filter> times = {
      jumpIfEqual(__NR_utimensat, 0, 5),
      load(path),
      jumpIfEqual(0, 0, 2),
      load(path + sizeof(std::uint32_t)),
      jumpIfEqual(0, 1, 0),
      kill,
      allow,
  };
  program.insert(program.end(), times.begin(), times.end());
  return program;
}

// Installs the filter on every thread of the process.
Error filterCalls() {
  std::vector<sock_filter> program = filterProgram();
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  const long failed =
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter);
  if (failed < 0) return SystemError("seccomp", errno);
  // A thread that could not take the filter: its id.
  if (failed > 0) return SystemError(fmt::format("seccomp (thread {})", failed), EAGAIN);
  return Error();
}

} // namespace

Result<Confinement> ConfineTo(int root) {
  TRY(limit(RLIMIT_CORE, 0, "RLIMIT_CORE"));
  TRY(limit(RLIMIT_NOFILE, kOpenFilesLimit, "RLIMIT_NOFILE"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  TRY(limit(RLIMIT_AS, kAddressSpaceLimit, "RLIMIT_AS"));
#endif
  // Landlock and seccomp ask for it too, unless the process could set them
  // up as root.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Fail(SystemError("prctl PR_SET_NO_NEW_PRIVS", errno));
  }

  Confinement confinement;
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (abi < 1) {
    // ENOSYS: built without it; EOPNOTSUPP: switched off at boot.
    confinement.withoutLandlock = SystemError("landlock_create_ruleset", errno).Message();
  } else {
    confinement.landlockAbi = static_cast<int>(abi);
    TRY(restrictTo(root, confinement.landlockAbi));
  }
  TRY(filterCalls());
  return confinement;
}

} // namespace brisvane::extract
