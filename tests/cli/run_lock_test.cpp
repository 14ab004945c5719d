#include "cli/run_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/temporary_folder.h"

namespace brisvane::cli {
namespace {

namespace fs = std::filesystem;

TEST(RunLock, OneHolderAtATimeAndNeverThroughALink) {
  brisvane::testing::TemporaryFolder folder;
  const fs::path file = folder.Path() / "state/brisvane-companion/run.lock";

  std::optional<Result<RunLock>> first(RunLock::Take(file));
  ASSERT_TRUE(*first) << first->error().Message();
  EXPECT_EQ(brisvane::testing::ReadWholeFile(file), std::to_string(::getpid()) + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  // Another open of the file is another holder, in this process as in another.
  Result<RunLock> second = RunLock::Take(file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "another run is already going (pid " +
                                          std::to_string(::getpid()) +
                                          "); stop it or wait for it to finish");

  first.reset();
  EXPECT_TRUE(RunLock::Take(file)) << "released with the holder";

  fs::remove(file);
  fs::create_symlink(folder.Path() / "elsewhere", file);
  Result<RunLock> linked = RunLock::Take(file);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(),
            "open " + file.string() + ": too many levels of symbolic links");
  EXPECT_FALSE(fs::exists(folder.Path() / "elsewhere"));
}

} // namespace
} // namespace brisvane::cli
