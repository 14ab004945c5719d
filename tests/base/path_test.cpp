#include "base/path.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(CleanPath, ShortestLexicalForm) {
  struct Row {
    const char* path;
    const char* cleaned;
  };
  const Row rows[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"./a/", "a"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(CleanPath(row.path).string(), row.cleaned) << row.path;
}

TEST(JoinPath, KeepsAbsoluteNamesBelowTheBase) {
  EXPECT_EQ(JoinPath("/games/Celeste", "bin/Celeste").string(), "/games/Celeste/bin/Celeste");
  EXPECT_EQ(JoinPath("/games/Celeste", "/bin/Celeste").string(), "/games/Celeste/bin/Celeste");
  EXPECT_EQ(JoinPath("/games/Celeste", "").string(), "/games/Celeste");
  EXPECT_EQ(JoinPath("/games/Celeste/", "./bin/../run.sh").string(), "/games/Celeste/run.sh");
}

} // namespace
} // namespace brisvane
