// Stand-ins for the agent's two peers, recording what the agent asks of them,
// and a sleep that records instead of waiting.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace brisvane::agent::fakes {

struct SentReport {
  std::string installId;
  api::Report report;
};

// "downloading bytesDone=10 bytesTotal=20": a report in one line, for
// comparing sequences.
std::string Describe(const api::Report& report);
std::vector<std::string> Describe(const std::vector<SentReport>& reports);

class FakeServer : public Server {
public:
  // Answers to Jobs, in turn; once they run out, an empty list.
  std::deque<Result<std::vector<api::Job>>> jobAnswers;
  // Decides each report's answer; success when unset.
  std::function<Error(const api::Report&)> reportAnswer;
  // Does the download; by default copies `archive` into the destination,
  // telling the hook of its start, its bytes and its end, and calls progress
  // once with its size.
  std::function<Error(const Context&, const std::filesystem::path&, const Progress&,
                      const DownloadHook&)>
      download;
  std::filesystem::path archive;
  std::map<std::string, Fetched> images;

  std::vector<SentReport> reports;
  std::vector<std::optional<std::vector<std::string>>> infos;
  std::vector<std::chrono::nanoseconds> pollWaits;
  std::vector<std::string> downloads; // addresses
  std::vector<std::string> fetches;   // addresses

  Error Download(const Context& context, const std::string& address,
                 const std::filesystem::path& destination, std::int64_t expectedSize,
                 const Progress& progress, const DownloadHook& hook) override;
  Fetched Fetch(const Context& context, const std::string& address) override;
  Error Info(const Context& context,
             const std::optional<std::vector<std::string>>& compatTools) override;
  Result<std::vector<api::Job>> Jobs(const Context& context,
                                     std::chrono::nanoseconds wait) override;
  Error Report(const Context& context, const std::string& installId,
               const api::Report& report) override;
};

class FakeSteam : public Steam {
public:
  // Answers to Ready, in turn; once they run out, success.
  std::deque<Error> readyAnswers;
  std::uint32_t nextAppId = 3000000001u;
  // Per operation name ("AddShortcut", "SetShortcutName", ...), a failure to return.
  std::map<std::string, Error> failures;

  // One line per call: "AddShortcut Celeste|/root/Celeste/Celeste.x86_64|/root/Celeste|-fs".
  std::vector<std::string> calls;
  int readyCalls = 0;

  Result<std::uint32_t> AddShortcut(const Context& context, const std::string& name,
                                    const std::string& executable, const std::string& startDir,
                                    const std::string& launchOptions) override;
  Error Ready(const Context& context) override;
  Error RemoveShortcut(const Context& context, std::uint32_t appId) override;
  Error SetArtwork(const Context& context, std::uint32_t appId, std::string_view image,
                   const std::string& format, int slot) override;
  Error SetShortcutLaunchOptions(const Context& context, std::uint32_t appId,
                                 const std::string& launchOptions) override;
  Error SetShortcutName(const Context& context, std::uint32_t appId,
                        const std::string& name) override;
  Error SpecifyCompatTool(const Context& context, std::uint32_t appId,
                          const std::string& toolName) override;

private:
  Error failureOf(const std::string& operation) const;
};

// Records each requested pause and returns at once; `onSleep` may cancel.
struct RecordingSleep {
  std::vector<std::chrono::nanoseconds> pauses;
  std::function<void(std::size_t count)> onSleep;
  SleepFunction Function();
};

// Collects the lines a Logger writes.
struct LogLines {
  std::vector<std::string> lines;
  Logger Make();
  // The lines without their "time=..." prefix.
  std::vector<std::string> WithoutTime() const;
  bool Contains(std::string_view fragment) const;
};

// Unpacks with extract::Archive in this process, all at once when waited
// for (the confined child needs the built program); a failure of its own
// cancels `group`, as the real one's does.
Unpacker InProcessUnpacker();

// An agent wired to the fakes: it logs into `log`, sleeps through `sleeper`,
// unpacks in this process and has all the free space it asks for. Tests use
// `context` for its calls.
struct Harness {
  Harness();

  FakeServer server;
  FakeSteam steam;
  LogLines log;
  RecordingSleep sleeper;
  Agent agent;
  Context context = Context::Background().WithCancel();
};

} // namespace brisvane::agent::fakes
