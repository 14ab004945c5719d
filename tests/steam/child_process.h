// Test helper: a child process (the stand-in Steam page, Chromium) that is
// always killed, with the processes it started: by the destructor, or by the
// kernel if the test program dies.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brisvane::steam::testing {

class ChildProcess {
public:
  enum class Capture { Stdout, Stderr };

  // Starts `argv` with the chosen stream on a pipe; the other goes to
  // /dev/null. Check Started() for failure.
  ChildProcess(const std::vector<std::string>& argv, Capture capture);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // The next line of the captured stream, without its line feed; false at
  // its end (the child exited). Blocks until a line comes.
  bool ReadLine(std::string& line);
  // Reads and drops the rest of the captured stream on a thread of its own,
  // so that a talkative child never blocks on a full pipe.
  void DiscardRest();

private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string pending_;
};

} // namespace brisvane::steam::testing
