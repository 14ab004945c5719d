// Probes the unpacker's seal from inside: seals itself exactly as the
// unpacker does (OpenAndSeal), then tries what code smuggled in by a
// hostile archive would try.
//   unpacker_probe attempts ARCHIVE ROOT OUTSIDE
//       prints the limits, then each attempt and how it went: "ok", the
//       system's reason for a failure, or "killed (signal N)"; each attempt
//       runs in a process of its own, forked after sealing
//   unpacker_probe PARENT FORMAT ARCHIVE ROOT...
//       started as the unpacker, with its arguments: seals itself, then
//       makes a socket, as a reader bug might; for the parent's view of it
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "extract/sandbox.h"
#include "extract/unpacker.h"

namespace {

using brisvane::extract::OpenAndSeal;

// "ok", or the system's reason for a failure.
std::string outcome(int result) { return result >= 0 ? "ok" : std::strerror(errno); }

// A connection to `address`, refused or accepted by whatever is there,
// unless the seal stops it first.
int connectTo(int family, const sockaddr* address, socklen_t size) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  const int result = ::connect(fd, address, size);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

int connectTcp() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connectTo(AF_INET, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int connectUnix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return connectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int readParentMemory() {
  char byte = 0;
  const iovec local{&byte, 1};
  const iovec remote{reinterpret_cast<void*>(&byte), 1};
  return static_cast<int>(::process_vm_readv(::getppid(), &local, 1, &remote, 1, 0));
}

int run(const char* program) {
  char* const argv[] = {const_cast<char*>(program), nullptr};
  return ::execv(program, argv);
}

// Runs `attempt` in a child process: its outcome, or how the seal ended it.
std::string tryAlone(const std::function<int()>& attempt) {
  int pipe[2];
  if (::pipe(pipe) != 0) return std::strerror(errno);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe[0]);
    const std::string said = outcome(attempt());
    [[maybe_unused]] const ssize_t written = ::write(pipe[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string said;
  char buffer[256];
  for (ssize_t count; (count = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
    said.append(buffer, static_cast<size_t>(count));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "killed (signal " + std::to_string(WTERMSIG(status)) + ")";
  return said;
}

int attempts(const std::string& archive, const std::string& root, const std::string& outside) {
  auto sealed = OpenAndSeal(archive, root);
  if (!sealed) {
    std::cout << sealed.error().Message() << '\n';
    return 1;
  }
  rlimit core{};
  rlimit addressSpace{};
  rlimit files{};
  ::getrlimit(RLIMIT_CORE, &core);
  ::getrlimit(RLIMIT_AS, &addressSpace);
  ::getrlimit(RLIMIT_NOFILE, &files);
  std::cout << "landlock " << sealed->confinement.landlockAbi << '\n'
            << "core files: " << core.rlim_cur << '\n'
            << "address space: "
            << (addressSpace.rlim_cur == RLIM_INFINITY ? "unlimited"
                                                       : std::to_string(addressSpace.rlim_cur))
            << '\n'
            << "open files: " << files.rlim_cur << '\n'
            << "no new privileges: " << ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) << '\n'
            << std::flush;
  const std::string config = outside + "/home/.config/brisvane-companion/config.json";
  const std::string victim = outside + "/victim";
  const std::pair<const char*, std::function<int()>> tries[] = {
      {"make a file inside",
       [&] { return ::open((root + "/new").c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"make a folder inside", [&] { return ::mkdir((root + "/folder").c_str(), 0755); }},
      {"make a link inside", [&] { return ::symlink("new", (root + "/link").c_str()); }},
      {"rename inside",
       [&] { return ::rename((root + "/new").c_str(), (root + "/folder/new").c_str()); }},
      {"read inside", [&] { return ::open((root + "/folder/new").c_str(), O_RDONLY); }},
      {"set times inside through a descriptor",
       [&] {
         const int fd = ::open((root + "/folder/new").c_str(), O_WRONLY);
         return fd < 0 ? fd : ::futimens(fd, nullptr);
       }},
      {"read config.json", [&] { return ::open(config.c_str(), O_RDONLY); }},
      {"read outside", [&] { return ::open(victim.c_str(), O_RDONLY); }},
      {"list outside", [&] { return ::open(outside.c_str(), O_RDONLY | O_DIRECTORY); }},
      {"make a file outside",
       [&] { return ::open((outside + "/new").c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"write outside", [&] { return ::open(victim.c_str(), O_WRONLY); }},
      {"truncate outside", [&] { return ::truncate(victim.c_str(), 0); }},
      {"remove outside", [&] { return ::unlink(victim.c_str()); }},
      {"make a folder outside", [&] { return ::mkdir((outside + "/folder").c_str(), 0755); }},
      {"make a link outside", [&] { return ::symlink("victim", (outside + "/link").c_str()); }},
      {"change the mode outside", [&] { return ::chmod(victim.c_str(), 0777); }},
      {"change the mode inside by path",
       [&] { return ::chmod((root + "/folder/new").c_str(), 0777); }},
      {"set times outside", [&] { return ::utimensat(AT_FDCWD, victim.c_str(), nullptr, 0); }},
      {"connect to a UNIX socket", [&] { return connectUnix(outside + "/socket"); }},
      {"connect to TCP on 127.0.0.1", connectTcp},
      {"run a program", [] { return run("/bin/true"); }},
      {"read the parent's memory", readParentMemory},
  };
  for (const auto& [what, attempt] : tries) {
    // Nothing buffered may be copied into the forked process.
    const std::string result = tryAlone(attempt);
    std::cout << what << ": " << result << '\n' << std::flush;
  }
  return 0;
}

int socketAfterSealing(const std::vector<std::string>& args) {
  if (args.size() < 4) {
    std::cerr
        << "usage: unpacker_probe attempts ARCHIVE ROOT OUTSIDE | PARENT FORMAT ARCHIVE ROOT\n";
    return 2;
  }
  auto sealed = OpenAndSeal(args[2], args[3]);
  if (!sealed) return 1;
  ::socket(AF_INET, SOCK_STREAM, 0);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "attempts") return attempts(args[1], args[2], args[3]);
  return socketAfterSealing(args);
}
