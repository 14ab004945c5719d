// A stand-in for the program in the tests of the confined extraction:
//   child_program __extract ARGS...   runs the child as the program does
//   child_program probe ROOT OUTSIDE  confines itself to ROOT, then tries to
//                                     change the folder OUTSIDE, and prints
//                                     how each attempt went
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "extract/child.h"
#include "extract/sandbox.h"

namespace {

using brisvane::extract::ConfineTo;

// "ok", or the system's reason for a failure.
std::string outcome(int result) { return result >= 0 ? "ok" : std::strerror(errno); }

// A TCP connection to a port of this host where nothing listens: refused by
// the host, unless Landlock refuses it first.
int connectNowhere() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(9);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

int probe(const std::string& root, const std::string& outside) {
  auto confinement = ConfineTo(root);
  if (!confinement) {
    std::cout << confinement.error().Message() << '\n';
    return 1;
  }
  rlimit core{};
  rlimit addressSpace{};
  ::getrlimit(RLIMIT_CORE, &core);
  ::getrlimit(RLIMIT_AS, &addressSpace);
  std::cout << "landlock " << confinement->landlockAbi << '\n'
            << "core files: " << core.rlim_cur << '\n'
            << "address space: "
            << (addressSpace.rlim_cur == RLIM_INFINITY ? "unlimited"
                                                       : std::to_string(addressSpace.rlim_cur))
            << '\n'
            << "no new privileges: " << ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) << '\n';
  const std::pair<const char*, std::function<int()>> attempts[] = {
      {"make a file inside",
       [&] { return ::open((root + "/new").c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"make a folder inside", [&] { return ::mkdir((root + "/folder").c_str(), 0755); }},
      {"make a link inside", [&] { return ::symlink("new", (root + "/link").c_str()); }},
      {"rename inside",
       [&] { return ::rename((root + "/new").c_str(), (root + "/folder/new").c_str()); }},
      {"read outside", [&] { return ::open((outside + "/victim").c_str(), O_RDONLY); }},
      {"make a file outside",
       [&] { return ::open((outside + "/new").c_str(), O_CREAT | O_WRONLY, 0644); }},
      {"write outside", [&] { return ::open((outside + "/victim").c_str(), O_WRONLY); }},
      {"truncate outside", [&] { return ::truncate((outside + "/victim").c_str(), 0); }},
      {"remove outside", [&] { return ::unlink((outside + "/victim").c_str()); }},
      {"make a folder outside", [&] { return ::mkdir((outside + "/folder").c_str(), 0755); }},
      {"make a link outside", [&] { return ::symlink("victim", (outside + "/link").c_str()); }},
      {"connect", connectNowhere},
  };
  for (const auto& [what, attempt] : attempts)
    std::cout << what << ": " << outcome(attempt()) << '\n';
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == brisvane::extract::kChildCommand) {
    return brisvane::extract::RunChild({args.begin() + 1, args.end()}, std::cerr);
  }
  if (args.size() == 3 && args[0] == "probe") return probe(args[1], args[2]);
  std::cerr << "usage: child_program __extract ARGS... | probe ROOT OUTSIDE\n";
  return 2;
}
