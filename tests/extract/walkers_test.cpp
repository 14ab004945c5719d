// What sets the formats apart; what they share is tested through Archive.
#include <gtest/gtest.h>

#include "extract/archive.h"
#include "temp_tree.h"

namespace brisvane::extract {
namespace {

TEST(Walkers, DecideEachMembersKindByTheirFormatsRules) {
  struct Case {
    std::string fixture, format;
    std::string error; // empty: success
    std::map<std::string, std::string> written;
  } cases[] = {
      // A ZIP member whose mode marks a FIFO is still a file.
      {"zip_fifo.zip", "zip", "", {{"pipe", "file 644 data in a fifo"}}},
      // A ZIP link with an empty target has nothing to point at: an empty
      // file, executable as the link's mode (0777) says.
      {"empty_link.zip", "zip", "", {{"x", "file 755 "}}},
      // A tar link's target is in the header; without one there is nothing to write.
      {"empty_link.tar", "tar", "x: the archive holds no data for it", {}},
      // Only the 7z directory flag makes a folder, not a trailing slash.
      {"name_slash_only.7z", "7z", "", {{"data", "file 644 "}}},
      {"unicode.rar",
       "rar",
       "",
       {{"\xc3\x9cn\xc3\xaf"
         "code",
         "dir 755"},
        {"\xc3\x9cn\xc3\xaf"
         "code/\xc3\xa4.txt",
         "file 644 umlaut"}}},
  };
  for (const Case& c : cases) {
    TempTree tree;
    Error error = Archive(Context::Background(), Fixture(c.fixture), c.format, tree.root);
    EXPECT_EQ(error.Message(), c.error) << c.fixture;
    EXPECT_EQ(Describe(tree.root), c.written) << c.fixture;
  }
}

} // namespace
} // namespace brisvane::extract
