#include "agent/game_folder.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temporary_folder.h"

namespace brisvane::agent {
namespace {

namespace fs = std::filesystem;

const std::string kNotInside = "the program to run is not inside the game: archive entry points "
                               "outside the install folder: ";

// <base>/game holds the game; <base>/outside lies beside it.
class GameFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    brisvane::testing::WriteWholeFile(game / "bin/Celeste.x86_64", "#!/bin/sh\n");
    brisvane::testing::WriteWholeFile(base / "outside/victim.sh", "victim");
    fs::create_symlink("Celeste.x86_64", game / "bin/launch.sh");
    fs::create_symlink("../../outside/victim.sh", game / "bin/out.sh");
    fs::create_directory_symlink("../outside", game / "lib");
    fs::create_directories(game / "d");
    fs::create_directory_symlink(".", game / "d/x");
    fs::create_directory_symlink("..", game / "d/up");
    // Text that stays inside, and a climb that the link to "." takes out.
    fs::create_symlink("../d/x/x/../../../outside/victim.sh", game / "bin/chain.sh");
  }
  brisvane::testing::TemporaryFolder temporary{"agent-test"};
  fs::path base = temporary.Path();
  fs::path game = base / "game";
};

TEST_F(GameFolderTest, FindsTheProgramWithoutLeavingTheGame) {
  struct Row {
    std::string exe;
    std::string path, file; // below the game; empty: refused with `error`
    std::string error;
  };
  const Row rows[] = {
      {"bin/Celeste.x86_64", "bin/Celeste.x86_64", "bin/Celeste.x86_64", ""},
      {"bin\\Celeste.x86_64", "bin/Celeste.x86_64", "bin/Celeste.x86_64", ""},
      {"/bin/launch.sh", "bin/launch.sh", "bin/Celeste.x86_64", ""},
      {"d/x/bin/../../bin/Celeste.x86_64", "", "",
       kNotInside + "\"d/x/bin/../../bin/Celeste.x86_64\""},
      {"bin/out.sh", "", "", kNotInside + "\"bin/out.sh\" leads out through a link"},
      {"lib/victim.sh", "", "", kNotInside + "\"lib/victim.sh\" leads out through a link"},
      {"bin/chain.sh", "", "", kNotInside + "\"bin/chain.sh\" leads out through a link"},
      {"d/up", "", "", kNotInside + "\"d/up\" leads out through a link"}, // the game itself
      {"bin", "", "",
       "bin is not in the archive; check the program chosen on the game's admin page"},
      {"bin\\missing", "", "",
       "bin\\missing is not in the archive; check the program chosen on the game's admin page"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.exe);
    Result<Program> program = FindProgram(game, row.exe);
    if (row.path.empty()) {
      ASSERT_FALSE(program);
      EXPECT_EQ(program.error().Message(), row.error);
    } else {
      ASSERT_TRUE(program) << program.error().Message();
      EXPECT_EQ(program->path, game / row.path);
      EXPECT_EQ(program->file, game / row.file);
    }
  }
}

TEST_F(GameFolderTest, ExecuteBitsGoOnTheFileTheLinkLeadsTo) {
  ::chmod((game / "bin/Celeste.x86_64").c_str(), 04640);
  Result<Program> program = FindProgram(game, "bin/launch.sh");
  ASSERT_TRUE(program);
  ASSERT_FALSE(MakeExecutable(*program));
  struct stat status {};
  ASSERT_EQ(::stat((game / "bin/Celeste.x86_64").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0751u); // the set-id bit dropped
}

TEST_F(GameFolderTest, ARemovalNeverPassesThroughALinkOutOfTheRoot) {
  struct Row {
    std::string path;    // below the game folder, which stands for the install root here
    std::string removes; // below the game folder; empty: refused
  };
  const Row rows[] = {
      {"bin/Celeste.x86_64", "bin/Celeste.x86_64"},
      {"lib", "lib"}, // the link itself goes, not the folder it names
      {"bin/out.sh", "bin/out.sh"},
      {"d/up/bin", "bin"}, // links that stay inside are followed
      {"d/x/x/bin", "d/bin"},
      {"lib/victim.sh", ""},
      {"lib/a/b", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Result<fs::path> removable = RemovablePath(game, game / row.path);
    if (row.removes.empty()) {
      ASSERT_FALSE(removable);
      EXPECT_EQ(removable.error().Message(), "refusing to delete " + (game / row.path).string() +
                                                 ": it leads out of " + game.string() +
                                                 " through a link");
    } else {
      ASSERT_TRUE(removable) << removable.error().Message();
      EXPECT_EQ(*removable, game / row.removes);
    }
  }
}

} // namespace
} // namespace brisvane::agent
