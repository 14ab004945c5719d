// Download throughput and memory against `curl -o`, from a local HTTP server.
//
//   download_bench [size in MiB, default 1024] [rounds, default 3] [folder]
//
// The files go to `folder`, by default /dev/shm where it exists: on a memory
// file system the flush at the end costs nothing, and what is measured is the
// client rather than the disk.
// A child process serves one file with sendfile(2) on 127.0.0.1, so the
// server is never the bottleneck. Each round downloads it once with
// api::Client::Download and once with `curl -s -o`; the best time of each
// counts. Prints both throughputs, their ratio (goal: at least 0.95) and the
// peak resident memory of this process after the downloads (goal: under 20 MB).
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "api/client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Answers every request on the connection with the whole file.
void serveConnection(int connection, int file, off_t size) {
  std::string request;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(connection, buffer, sizeof buffer);
    if (count <= 0) return;
    request.append(buffer, static_cast<size_t>(count));
    const size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    request.erase(0, end + 4);
    const std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Type: application/zip\r\n\r\n", size);
    if (::write(connection, head.data(), head.size()) < 0) return;
    off_t offset = 0;
    while (offset < size) {
      if (::sendfile(connection, file, &offset, static_cast<size_t>(size - offset)) <= 0) return;
    }
  }
}

[[noreturn]] void serve(int listener, const fs::path& path) {
  const int file = ::open(path.c_str(), O_RDONLY);
  const off_t size = static_cast<off_t>(fs::file_size(path));
  for (;;) {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    if (::fork() == 0) {
      serveConnection(connection, file, size);
      _exit(0);
    }
    ::close(connection);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

} // namespace

int main(int argc, char** argv) {
  using namespace brisvane;
  const int64_t mebibytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int64_t size = mebibytes * 1024 * 1024;

  const fs::path parent = argc > 3                       ? fs::path(argv[3])
                          : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                         : fs::temp_directory_path();
  const fs::path folder = parent / fmt::format("download-bench-{}", getpid());
  fs::create_directories(folder);
  const fs::path source = folder / "source.bin";
  {
    // Varied bytes, so that nothing on the way can shortcut zeros.
    std::FILE* out = std::fopen(source.c_str(), "wb");
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (int64_t written = 0; written < size; written += static_cast<int64_t>(block.size()))
      std::fwrite(block.data(), 1, block.size(), out);
    std::fclose(out);
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  const int port = ntohs(address.sin_port);
  const pid_t server = ::fork();
  if (server == 0) serve(listener, source);
  ::close(listener);

  Result<api::Client> client = api::Client::New(fmt::format("http://127.0.0.1:{}", port), "t");
  if (!client) {
    fmt::print(stderr, "{}\n", client.error().Message());
    return 1;
  }
  const Context context = Context::Background();
  const fs::path ours = folder / "ours.bin";
  const fs::path theirs = folder / "curl.bin";
  double best = 1e9, bestCurl = 1e9;
  for (int round = 0; round < rounds; ++round) {
    fs::remove(ours);
    auto start = Clock::now();
    const Error error = client->Download(context, "/game.zip", ours, size, [](int64_t) {});
    const double took = seconds(Clock::now() - start);
    if (error) {
      fmt::print(stderr, "download failed: {}\n", error.Message());
      return 1;
    }
    best = std::min(best, took);

    fs::remove(theirs);
    const std::string command =
        fmt::format("curl -s -o {} http://127.0.0.1:{}/game.zip && sync -f {}", theirs.string(),
                    port, theirs.string());
    start = Clock::now();
    if (std::system(command.c_str()) != 0) return 1;
    bestCurl = std::min(bestCurl, seconds(Clock::now() - start));
    fmt::print("round {}: Download {:.2f} s, curl -o (with a sync, as Download flushes) {:.2f} s\n",
               round + 1, took, seconds(Clock::now() - start));
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const double mib = static_cast<double>(size) / (1024 * 1024);
  fmt::print("size {} MiB, best of {}\n", mebibytes, rounds);
  fmt::print("Download: {:.0f} MiB/s; curl -o: {:.0f} MiB/s; ratio {:.3f}\n", mib / best,
             mib / bestCurl, bestCurl / best);
  fmt::print("peak resident memory of this process: {:.1f} MB\n",
             static_cast<double>(usage.ru_maxrss) * 1024 / 1e6);

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(folder);
  return 0;
}
