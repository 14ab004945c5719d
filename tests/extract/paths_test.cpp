#include "extract/paths.h"

#include <gtest/gtest.h>

#include "base/quote.h"
#include "temp_tree.h"

namespace brisvane::extract {
namespace {

namespace fs = std::filesystem;

TEST(Target, PlacesNamesInsideTheRootOrRefusesThem) {
  struct Case {
    std::string name;
    std::string path; // empty: refused
  } cases[] = {
      {"game/run", "/r/game/run"},
      {"/opt/x", "/r/opt/x"},
      {"./game/run", "/r/game/run"},
      {"dir\\file", "/r/dir/file"},
      {"//a///b/./c/", "/r/a/b/c"},
      {"\\abs\\x", "/r/abs/x"},
      {"..", ""},
      {"../x", ""},
      {"a/../b", ""},
      {"a/..", ""},
      {"..\\x", ""},
      {"a\\..\\..\\x", ""},
      {"", ""},
      {".", ""},
      {"./", ""},
      {"/", ""},
      {"././/.", ""},
  };
  for (const Case& c : cases) {
    Result<fs::path> path = Target("/r", c.name);
    if (c.path.empty()) {
      ASSERT_FALSE(path) << Quote(c.name);
      EXPECT_TRUE(Is(path.error(), ErrOutside)) << Quote(c.name);
      EXPECT_EQ(path.error().Message(),
                "archive entry points outside the install folder: " + Quote(c.name));
    } else {
      ASSERT_TRUE(path) << Quote(c.name) << ": " << path.error().Message();
      EXPECT_EQ(path->string(), c.path) << Quote(c.name);
    }
  }
}

TEST(Target, KeepsARelativeRootRelative) {
  Result<fs::path> path = Target("games/./root/", "bin/game");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->string(), "games/root/bin/game");
}

TEST(Within, HoldsOnlyStrictlyBelowTheRoot) {
  struct Case {
    std::string root, path;
    bool inside;
  } cases[] = {
      {"/r", "/r/x", true},   {"/r/", "/r/a/../x", true}, {"/r", "/r", false},
      {"/r", "/r/.", false},  {"/r", "/r/x/..", false},   {"/r", "/", false},
      {"/r", "/rx", false},   {"/r", "/r/../x", false},   {"/r", "r/x", false},
      {"r", "/r/x", false},   {"r", "r/x", true},         {"/", "/etc", true},
      {"/r", "/r/..x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(within(c.root, c.path), c.inside) << c.root << " " << c.path;
  }
}

TEST(ThroughLink, RefusesAnyLinkBetweenTheRootAndThePath) {
  TempTree tree;
  const std::string root = tree.root.string();
  fs::create_directories(tree.root / "real" / "deeper");
  fs::create_directory_symlink("real", tree.root / "inner");
  fs::create_directory_symlink("../outside", tree.root / "out");

  EXPECT_FALSE(throughLink(root, root + "/top"));
  EXPECT_FALSE(throughLink(root, root + "/real/deeper/file"));
  EXPECT_FALSE(throughLink(root, root + "/missing/inner/file")); // nothing below exists yet
  // The link itself is the path: it is not written through.
  EXPECT_FALSE(throughLink(root, root + "/inner"));
  for (const std::string& path : {root + "/inner/file", root + "/out/victim", root + "/out/a/b"}) {
    Error error = throughLink(root, path);
    EXPECT_TRUE(Is(error, ErrOutside)) << path;
    EXPECT_EQ(error.Message(), "archive entry points outside the install folder: " + Quote(path) +
                                   " is written through a link");
  }
}

TEST(ThroughLink, NeverExaminesTheRootItself) {
  TempTree tree;
  fs::create_directory_symlink("root", tree.base / "linked-root");
  const std::string root = (tree.base / "linked-root").string();
  EXPECT_FALSE(throughLink(root, root + "/file"));
  fs::create_directory(tree.root / "sub");
  EXPECT_FALSE(throughLink(root, root + "/sub/file"));
}

} // namespace
} // namespace brisvane::extract
