// Test helper: the stand-in Steam page (tests/standins/steam_page.py) on a
// free port of 127.0.0.1, with its configuration and records in a fresh
// folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace brisvane::steam::testing {

class StandIn {
public:
  // Starts the stand-in and waits for it to listen; check Url() for "".
  StandIn();
  ~StandIn();

  // "http://127.0.0.1:<port>", or "" when it did not start.
  const std::string& Url() const { return url_; }
  // Replaces config.json (see the stand-in's documentation) whole.
  void Configure(const std::string& json) const;
  // The expressions, and the raw request messages, received so far.
  std::vector<std::string> Expressions() const;
  std::vector<std::string> Requests() const;

private:
  std::vector<std::string> records(const char* name) const;

  std::filesystem::path folder_;
  std::unique_ptr<brisvane::testing::ChildProcess> process_;
  std::string url_;
};

} // namespace brisvane::steam::testing
