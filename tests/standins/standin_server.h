// The stand-in Brisvane server (brisvane_server.py) run from a C++ test: a
// child process on a free port of 127.0.0.1, set up and inspected through
// its /_control/ endpoints.
#pragma once

#include <memory>
#include <string>

#include "base/json.h"
#include "support/child_process.h"

namespace brisvane::testing {

class StandinServer {
public:
  // Starts the server and waits until it listens; a failure fails the test
  // (and throws, so that the test stops).
  StandinServer();
  // Closes the server's standard input, which ends it, and waits for it.
  ~StandinServer();
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // POSTs `body` to /_control/<action>; returns the answer.
  Json Control(const std::string& action, const Json& body);
  // GETs /_control/<view>: "requests", "reports" or "info".
  Json View(const std::string& view);

  // Accepts `token` as a device token.
  void AcceptToken(const std::string& token) { Control("tokens", {{"token", token}}); }
  // A canned answer for the next request of `path`.
  void Respond(const std::string& path, int status, const std::string& body,
               Json headers = JsonObject());

private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// Byte i of the stand-in's generated files: i % 251.
std::string PatternBytes(size_t start, size_t end);

} // namespace brisvane::testing
