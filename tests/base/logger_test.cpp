#include "base/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "support/temporary_folder.h"

namespace brisvane {
namespace {

using namespace std::chrono_literals;

// 2026-12-15T05:09:20.123456Z
const Logger::Clock::time_point kMoment = Logger::Clock::time_point(1797311360s + 123456us);

class TimeZone {
public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  std::optional<std::string> saved_;
};

struct Captured {
  std::string lines;
  Logger Make(LogLevel minimum) {
    return Logger(
        minimum, [this](std::string_view line) { lines += line; }, [] { return kMoment; });
  }
};

TEST(Logger, WritesOneKeyValueLinePerRecord) {
  TimeZone utc("UTC0");
  Captured out;
  const Logger log = out.Make(LogLevel::Info);
  log.Info("handled waiting work", {{"jobs", 0}});
  log.Warn("cannot reach the server",
           {{"error", Error("dial tcp: connection refused")}, {"retry_in", 80s}});
  log.Error("done", {{"ok", true}, {"path", "/home/deck/Games"}, {"note", ""}});
  EXPECT_EQ(out.lines,
            "time=2026-12-15T05:09:20.123Z level=INFO msg=\"handled waiting work\" jobs=0\n"
            "time=2026-12-15T05:09:20.123Z level=WARN msg=\"cannot reach the server\" "
            "error=\"dial tcp: connection refused\" retry_in=1m20s\n"
            "time=2026-12-15T05:09:20.123Z level=ERROR msg=done ok=true path=/home/deck/Games "
            "note=\"\"\n");
}

TEST(Logger, DerivedLoggersCarryTheirAttributesFirst) {
  TimeZone utc("UTC0");
  Captured out;
  const Logger log = out.Make(LogLevel::Info);
  const Logger job =
      log.With({{"game", "Celeste"}, {"install_id", 42}}).With({{"action", "install"}});
  job.Info("done", {{"app_id", 3000000000u}, {"bytes", uint64_t{18446744073709551615u}}});
  log.Info("plain");
  EXPECT_EQ(out.lines,
            "time=2026-12-15T05:09:20.123Z level=INFO msg=done game=Celeste install_id=42 "
            "action=install app_id=3000000000 bytes=18446744073709551615\n"
            "time=2026-12-15T05:09:20.123Z level=INFO msg=plain\n");
}

TEST(Logger, DropsRecordsBelowTheMinimumLevel) {
  Captured info;
  info.Make(LogLevel::Info).Debug("hidden");
  EXPECT_EQ(info.lines, "");

  Captured debug;
  debug.Make(LogLevel::Debug).Debug("shown");
  EXPECT_NE(debug.lines.find(" level=DEBUG msg=shown\n"), std::string::npos) << debug.lines;
}

TEST(Logger, ForTheJournalEachLineBeginsWithItsSyslogPriority) {
  TimeZone utc("UTC0");
  std::string lines;
  const Logger log(
      LogLevel::Debug, [&](std::string_view line) { lines += line; }, [] { return kMoment; },
      LinePrefix::SyslogPriority);
  log.With({{"game", "Celeste"}}).Error("failed", {{"error", Error("no")}});
  log.Warn("w");
  log.Info("i");
  log.Debug("d");
  EXPECT_EQ(lines, "<3>time=2026-12-15T05:09:20.123Z level=ERROR msg=failed game=Celeste error=no\n"
                   "<4>time=2026-12-15T05:09:20.123Z level=WARN msg=w\n"
                   "<6>time=2026-12-15T05:09:20.123Z level=INFO msg=i\n"
                   "<7>time=2026-12-15T05:09:20.123Z level=DEBUG msg=d\n");
}

TEST(IsJournalStream, OnlyTheStreamTheVariableNames) {
  const testing::TemporaryFolder folder("logger-test");
  auto open = [&](const char* name) {
    return FileDescriptor(
        ::open((folder.Path() / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  };
  const FileDescriptor journal = open("journal");
  const FileDescriptor other = open("other");
  struct stat status {};
  ASSERT_EQ(::fstat(journal.Get(), &status), 0);
  const std::string named = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const std::string inodeAlone = ":" + std::to_string(status.st_ino);

  EXPECT_TRUE(IsJournalStream(named, journal.Get()));
  struct Case {
    const char* what;
    std::string_view value;
    int fd;
  } cases[] = {
      {"another file than the one named", named, other.Get()},
      {"no variable", "", journal.Get()},
      {"no device", inodeAlone, journal.Get()},
      {"not numbers", "journal:stream", journal.Get()},
      {"a closed descriptor", named, -1},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(IsJournalStream(c.value, c.fd)) << c.what;
  }
}

TEST(Logger, TimeIsLocalWithANumericOffset) {
  struct Case {
    const char* zone;
    std::string written;
  } cases[] = {
      {"UTC0", "2026-12-15T05:09:20.123Z"},
      {"IST-5:30", "2026-12-15T10:39:20.123+05:30"},
      {"NST+3:30", "2026-12-15T01:39:20.123-03:30"},
      {"XYZ+12", "2026-12-14T17:09:20.123-12:00"},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(FormatLogTime(kMoment), c.written) << c.zone;
  }
}

} // namespace
} // namespace brisvane
