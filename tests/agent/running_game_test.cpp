/*
 * Writes imitation process tables into a temporary folder and checks which app id RunningGame
 * reads from them for a given user id. The first test rewrites the arguments of one process, 4242,
 * row by row in a shared table; the second keeps the arguments and varies the user id and the
 * table's path.
 */
#include "agent/running_game.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temporary_folder.h"

namespace brisvane::agent {
namespace {

namespace fs = std::filesystem;

// The arguments as /proc/<pid>/cmdline holds them, each ending in a NUL.
std::string commandLine(const std::vector<std::string>& words) {
  // The NUL follows the last word too: "a" and "b" give the four bytes a, NUL, b, NUL, and no
  // words give an empty file, as in the kernel thread row.
  return std::accumulate(
      words.begin(), words.end(), std::string(),
      [](std::string line, const std::string& word) { return std::move(line) + word + '\0'; });
}

TEST(RunningGame, OnlySteamsLaunchWrapperIsAGame) {
  struct Row {
    const char* what;
    std::vector<std::string> words;
    std::optional<std::string> appId;
  };
  // SteamLaunch and AppId= with digits must both be there as whole arguments, in either order; the
  // program's name does not count. 4000000001 does not fit a signed 32-bit integer, yet comes back
  // digit for digit.
  const Row rows[] = {
      {"a Steam game",
       {"/steam/ubuntu12_32/reaper", "SteamLaunch", "AppId=1145360", "--", "game"},
       "1145360"},
      {"a shortcut's stand-in",
       {"python3", "SteamLaunch", "AppId=4000000001", "--", "sleep", "60"},
       "4000000001"},
      {"the app id first", {"wrapper", "AppId=77", "SteamLaunch"}, "77"},
      {"Steam itself", {"/steam/ubuntu12_32/steam", "-gamepadui"}, std::nullopt},
      {"no app id", {"reaper", "SteamLaunch", "--", "game"}, std::nullopt},
      {"an app id that is no number", {"reaper", "SteamLaunch", "AppId=abc"}, std::nullopt},
      {"an empty app id", {"reaper", "SteamLaunch", "AppId="}, std::nullopt},
      {"an app id alone", {"monitor", "AppId=1145360"}, std::nullopt},
      {"both in one argument", {"sh", "-c", "SteamLaunch AppId=1145360"}, std::nullopt},
      {"a kernel thread, without arguments", {}, std::nullopt},
  };
  const testing::TemporaryFolder folder("running-game-test");
  const fs::path table = folder.Path() / "proc";
  // What a process table holds besides the processes.
  testing::WriteWholeFile(table / "self/cmdline",
                          commandLine({"reaper", "SteamLaunch", "AppId=1"}));
  testing::WriteWholeFile(table / "uptime", "1.0 1.0\n");
  testing::WriteWholeFile(table / "1/cmdline", commandLine({"/sbin/init"}));
  // Asked before 4242 exists: taking self for a process would give "1" here.
  EXPECT_EQ(RunningGame(table, ::getuid()), std::nullopt);

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::WriteWholeFile(table / "4242/cmdline", commandLine(row.words));
    EXPECT_EQ(RunningGame(table, ::getuid()), row.appId);
  }
}

TEST(RunningGame, OnlyTheUsersOwnProcessesCount) {
  const testing::TemporaryFolder folder("running-game-test");
  const fs::path table = folder.Path() / "proc";
  testing::WriteWholeFile(table / "4242/cmdline",
                          commandLine({"reaper", "SteamLaunch", "AppId=1145360"}));
  EXPECT_EQ(RunningGame(table, ::getuid()), "1145360");
  // The files belong to the user running the test, so another user id finds no game in the same
  // table.
  EXPECT_EQ(RunningGame(table, ::getuid() + 1), std::nullopt);
  EXPECT_EQ(RunningGame(folder.Path() / "none", ::getuid()), std::nullopt);
}

} // namespace
} // namespace brisvane::agent
