#include "cli/job_state.h"

#include <gtest/gtest.h>

namespace brisvane::cli {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

JobState state(std::string step, std::string outcome = "") {
  JobState s;
  s.Game = "Celeste";
  s.Action = "install";
  s.Step = std::move(step);
  s.Outcome = std::move(outcome);
  s.Time = kNow - 12 * 60;
  s.Process = 4242;
  return s;
}

TEST(JobState, InWordsForStatus) {
  struct Case {
    const char* what;
    JobState state;
    bool running;
    std::string words;
  };
  JobState downloading = state("downloading");
  downloading.BytesDone = 41'999;
  downloading.BytesTotal = 100'000;
  JobState waiting = state("waiting");
  waiting.BytesDone = 41'999;
  waiting.BytesTotal = 100'000;
  JobState unpacking = state("unpacking");
  unpacking.Files = 1204;
  JobState failed = state("finished", "failed");
  failed.Reason = "could not add the game to Steam: steam: no\nsecond line";
  JobState removed = state("finished", "done");
  removed.Action = "remove";
  removed.Time = kNow - 3 * 86400 - 5;
  JobState recent = state("finished", "done");
  recent.Time = kNow - 59;
  JobState named = state("adding");
  named.Game = "Bad\x1b[2J\nName\xff";
  const Case cases[] = {
      {"downloading", downloading, true, "now downloading Celeste (41%)"},
      {"waiting", waiting, true, "now waiting while a game is running (Celeste, 41% downloaded)"},
      {"waiting to unpack", state("waiting"), true,
       "now waiting while a game is running (Celeste)"},
      {"unpacking", unpacking, true, "now unpacking Celeste (1204 files)"},
      {"starting", state("starting"), true, "now installing Celeste"},
      {"adding", state("adding"), true, "now adding Celeste to Steam"},
      {"installed", state("finished", "done"), true, "last: Celeste installed 12 minutes ago"},
      {"removed", removed, false, "last: Celeste removed 3 days ago"},
      {"just now", recent, false, "last: Celeste installed just now"},
      {"failed", failed, false,
       "last: Celeste failed 12 minutes ago (could not add the game to Steam: steam: no)"},
      {"stopped", state("finished", "stopped"), false, "last: Celeste stopped 12 minutes ago"},
      {"interrupted", downloading, false,
       "last: Celeste interrupted while downloading 12 minutes ago"},
      {"interrupted waiting", waiting, false,
       "last: Celeste interrupted while waiting for a game to end 12 minutes ago"},
      {"interrupted adding", state("adding"), false,
       "last: Celeste interrupted while adding it to Steam 12 minutes ago"},
      {"a name that would command the terminal", named, true, "now adding Bad?[2J?Name? to Steam"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeJobState(c.state, c.running, kNow), c.words) << c.what;
  }
}

TEST(JobState, ReadsBackWhatItWroteAndNothingFromADamagedFile) {
  JobState written = state("downloading");
  written.BytesDone = 5;
  written.BytesTotal = 9;
  const auto read = DecodeJobState(EncodeJobState(written));
  ASSERT_TRUE(read);
  EXPECT_EQ(EncodeJobState(*read), EncodeJobState(written));

  for (const char* damaged : {
           "",
           "{",
           "[]",
           "null",
           R"({"game":"Celeste"})",
           R"({"game":"Celeste","step":"downloading","time":"soon"})",
           R"({"game":"Celeste","step":"flying","time":5})",
           R"({"game":"Celeste","step":"finished","time":5})",
           R"({"game":"Celeste","step":"finished","outcome":"won","time":5})",
           R"({"game":"Celeste","step":"adding","outcome":"done","time":5})",
       }) {
    EXPECT_FALSE(DecodeJobState(damaged)) << damaged;
  }
}

} // namespace
} // namespace brisvane::cli
