/*
 * Checks a one-line progress display in three layers: ProgressText words an event, FitToWidth cuts
 * a text to the terminal, and ProgressLine decides when to draw and wipe. ProgressLine gets its
 * output, width and clock as functions, so the tests collect its bytes in a string and move the
 * time by hand. The line stays below the log: it is wiped before a log line, drawn again after it,
 * and removed when the job finishes or the object is destroyed.
 */
#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include "cli/sample_job.h"

namespace brisvane::cli {
namespace {

using namespace std::chrono_literals;
using agent::JobEvent;
using agent::JobStep;

constexpr std::int64_t kMiB = 1048576;

TEST(ProgressText, SaysTheStepAndHowFarItHasGot) {
  const api::Job job = CelesteJob();
  // Sizes count in steps of 1024, so 2900 MiB is 2.83 and shows as 2.8 GB. At 1189 of 2900 MiB the
  // share is 41%, and the remaining 1711 MiB at 24.5 MiB/s take 69.8 seconds, shown as 1m10s. No
  // time is given when nothing remains, nor for 2^40 bytes at one byte a second, which would be
  // some 35,000 years. A waiting job shows no speed even when one is passed in.
  struct Case {
    JobStep step;
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::uint64_t files = 0;
    std::optional<double> speed;
    const char* text;
  } cases[] = {
      {JobStep::Starting, 0, 0, 0, {}, "Celeste  starting"},
      {JobStep::Downloading, 0, 2900 * kMiB, 0, {}, "Celeste  downloading  0%  0 MB of 2.8 GB"},
      {JobStep::Downloading, 1189 * kMiB, 2900 * kMiB, 0, 24.5 * kMiB,
       "Celeste  downloading  41%  1.2 GB of 2.8 GB  24.5 MB/s  1m10s left"},
      {JobStep::Downloading, 3 * kMiB, 3 * kMiB, 0, 512 * 1024,
       "Celeste  downloading  100%  3 MB of 3 MB  512 KB/s"},
      {JobStep::Downloading, 1, 1LL << 40, 0, 1.0,
       "Celeste  downloading  0%  0 MB of 1024.0 GB  0 KB/s"},
      {JobStep::Waiting, 1189 * kMiB, 2900 * kMiB, 0, 24.5 * kMiB,
       "Celeste  waiting while a game is running  41%  1.2 GB of 2.8 GB"},
      {JobStep::Waiting, 0, 0, 0, {}, "Celeste  waiting while a game is running"},
      {JobStep::Unpacking, 0, 0, 1204, {}, "Celeste  unpacking  1204 files"},
      {JobStep::Unpacking, 0, 0, 1, {}, "Celeste  unpacking  1 file"},
      {JobStep::Adding, 0, 0, 0, {}, "Celeste  adding to Steam"},
      {JobStep::Removing, 0, 0, 0, {}, "Celeste  removing"},
      {JobStep::Finished, 0, 0, 0, {}, ""},
  };
  for (const Case& c : cases) {
    const JobEvent event{
        .Job = job, .Step = c.step, .BytesDone = c.done, .BytesTotal = c.total, .Files = c.files};
    EXPECT_EQ(ProgressText(event, c.speed), c.text);
  }
}

TEST(ProgressText, NeverWrapsOntoASecondLine) {
  // One column stays free: a width of 10 leaves 9 cells, enough for the name and its two spaces
  // but not for the "d".
  EXPECT_EQ(FitToWidth("Celeste  downloading", 10), "Celeste  ");
  EXPECT_EQ(FitToWidth("Celeste", 80), "Celeste");
  // Two cells each; the cut falls between characters, never inside one.
  EXPECT_EQ(FitToWidth("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 6), "\xe6\x97\xa5\xe6\x9c\xac");
  // Four usable cells hold exactly two of these characters. The width of 6 before it leaves five,
  // and the odd cell stays empty because half a character cannot be shown.
  EXPECT_EQ(FitToWidth("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5), "\xe6\x97\xa5\xe6\x9c\xac");
  // One column less than zero must not turn into a huge width.
  EXPECT_EQ(FitToWidth("abc", 0), "");
}

class ProgressLineTest : public ::testing::Test {
protected:
  // This string and the clock value below come before the line because members are destroyed in
  // reverse order, and the line's destructor still writes its wipe here.
  std::string written;
  ProgressLine::Clock::time_point now{};
  std::unique_ptr<ProgressLine> line =
      std::make_unique<ProgressLine>([this](std::string_view bytes) { written += bytes; },
                                     [] { return 80; }, [this] { return now; });
  api::Job job = CelesteJob();

  void download(std::int64_t done) {
    line->Observe(
        {.Job = job, .Step = JobStep::Downloading, .BytesDone = done, .BytesTotal = 100 * kMiB});
  }
  // Empties the string as it returns it, so each expectation sees only the bytes written since the
  // last one.
  std::string take() { return std::exchange(written, ""); }
};

TEST_F(ProgressLineTest, MakesWayForEachLogLineAndGoesWithTheJob) {
  line->WriteLog("before any job\n");
  EXPECT_EQ(take(), "before any job\n");

  line->Observe({.Job = job, .Step = JobStep::Starting});
  // The carriage return goes to the start of the row and the escape sequence clears the rest of
  // it. The text has no line break, so the cursor stays on the row and the same bytes can wipe it
  // later.
  EXPECT_EQ(take(), "\r\x1b[KCeleste  starting");
  line->WriteLog("time=... msg=starting\n");
  // The log line ends the row itself, so the progress text is drawn on a fresh one and needs no
  // wipe before it.
  EXPECT_EQ(take(), "\r\x1b[Ktime=... msg=starting\nCeleste  starting");

  line->Observe({.Job = job, .Step = JobStep::Finished});
  EXPECT_EQ(take(), "\r\x1b[K");
  line->WriteLog("time=... msg=done\n");
  EXPECT_EQ(take(), "time=... msg=done\n");

  line->Observe({.Job = job, .Step = JobStep::Adding});
  take();
  line.reset();
  EXPECT_EQ(take(), "\r\x1b[K") << "the line goes when the run ends";
}

TEST_F(ProgressLineTest, RedrawsAtMostTenTimesASecondButAlwaysANewStepAndTheEnd) {
  download(0);
  EXPECT_EQ(take(), "\r\x1b[KCeleste  downloading  0%  0 MB of 100 MB");
  // Ten redraws a second means 100 ms between them, so the next event draws nothing. It is still
  // remembered, and the log line below brings out its 10%.
  now += 50ms;
  download(10 * kMiB);
  EXPECT_EQ(take(), "") << "too soon after the last";
  line->WriteLog("log\n");
  EXPECT_EQ(take(), "\r\x1b[Klog\nCeleste  downloading  10%  10 MB of 100 MB")
      << "a log line brings the newest state";
  now += 2s;
  download(60 * kMiB);
  // The clock stands at 2.05 seconds since the first event, and 60 MB in that time is 29.3 MB/s.
  // The remaining 40 MB would take 1.4 seconds, which is rounded up to 2s.
  EXPECT_EQ(take(), "\r\x1b[KCeleste  downloading  60%  60 MB of 100 MB  29.3 MB/s  2s left");
  now += 10ms;
  download(100 * kMiB);
  // Only 10 ms have passed, but a complete download is drawn regardless of the interval. 100 MB in
  // 2.06 seconds gives 48.5 MB/s.
  EXPECT_EQ(take(), "\r\x1b[KCeleste  downloading  100%  100 MB of 100 MB  48.5 MB/s");
  now += 10ms;
  // A change of step is drawn at once as well, so a short step is not hidden by the interval.
  line->Observe({.Job = job, .Step = JobStep::Unpacking});
  EXPECT_EQ(take(), "\r\x1b[KCeleste  unpacking  0 files");
}

} // namespace
} // namespace brisvane::cli
