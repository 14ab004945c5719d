#include "stand_in.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "base/json.h"
#include "stand_in_test.h"

namespace brisvane::steam::testing {

namespace fs = std::filesystem;

StandIn::StandIn() {
  char pattern[] = "/tmp/steam-page-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return;
  folder_ = pattern;
  process_ = std::make_unique<brisvane::testing::ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", BRISVANE_STANDIN_SCRIPT, "--dir", folder_},
      brisvane::testing::ChildProcess::Options{});
  std::string port;
  if (process_->Started() && process_->ReadLine(port) && !port.empty()) {
    url_ = "http://127.0.0.1:" + port;
  }
}

StandIn::~StandIn() {
  process_.reset();
  std::error_code ignored;
  if (!folder_.empty()) fs::remove_all(folder_, ignored);
}

void StandIn::Configure(const std::string& json) const {
  const fs::path next = folder_ / "config.json.next";
  std::ofstream(next, std::ios::binary) << json;
  fs::rename(next, folder_ / "config.json");
}

std::vector<std::string> StandIn::records(const char* name) const {
  std::vector<std::string> values;
  std::ifstream in(folder_ / name, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto value = ParseJson(line);
    values.push_back(value && value->is_string() ? std::string(value->get_string())
                                                 : "<unreadable>");
  }
  return values;
}

std::vector<std::string> StandIn::Expressions() const { return records("expressions.jsonl"); }

std::vector<std::string> StandIn::Requests() const { return records("requests.jsonl"); }

int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

} // namespace brisvane::steam::testing
