// What sets the formats apart; what they share is tested through Archive.
#include <gtest/gtest.h>

#include "extract/archive.h"
#include "temp_tree.h"

namespace brisvane::extract {
namespace {

// The members of the created_by_*.zip fixtures, by whether the system that
// made them keeps a Unix mode in the attributes.
const Tree kFromUnix = {{"run", "file 755 #!/bin/sh\n"},
                        {"link", "link -> run"},
                        {"folder", "dir 755"},
                        {"readme", "file 644 read me"}};
const Tree kFromDos = {{"run", "file 644 #!/bin/sh\n"},
                       {"link", "file 644 run"},
                       {"folder", "dir 755"},
                       {"readme", "file 644 read me"}};

// The file of the sparse_*.tar fixtures (see make_fixtures.py): islands of
// letters between holes.
std::string sparseFile() {
  std::string bytes(6 * 65536, '\0');
  for (size_t island = 0; island < 6; ++island)
    bytes.replace(island * 65536, 4096, 4096, static_cast<char>('a' + island));
  return bytes;
}

TEST(Walkers, DecideEachMembersKindByTheirFormatsRules) {
  const Tree withoutContiguous = {{"before", "file 644 1"},
                                  {"long", "dir 755"},
                                  {"long/" + std::string(120, 'k'), "file 644 kept"},
                                  {"after", "file 644 2"}};
  struct Case {
    std::string fixture, format;
    std::string error; // empty: success
    Tree written;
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
      // ZIP: Unix and macOS keep a Unix mode in the high half of the external
      // attributes (also when ZIP64 records hold the offsets); every other
      // system has MS-DOS attributes, whose directory attribute makes a folder.
      {"created_by_3.zip", "zip", "", kFromUnix},
      {"created_by_19.zip", "zip", "", kFromUnix},
      {"created_by_19_zip64.zip", "zip", "", kFromUnix},
      {"created_by_0.zip", "zip", "", kFromDos},
      {"created_by_10.zip", "zip", "", kFromDos},
      {"created_by_11.zip", "zip", "", kFromDos},
      {"created_by_14.zip", "zip", "", kFromDos},
      // A member named otherwise in its local header than in the central
      // directory is taken as libarchive reads it; the others still match.
      {"renamed_link.zip",
       "zip",
       "",
       {{"run", "file 755 #!/bin/sh\n"},
        {"lnk!", "file 644 run"},
        {"folder", "dir 755"},
        {"readme", "file 644 read me"}}},
      // Contiguous files ('7') are skipped, behind a long name too.
      {"contiguous.tar", "tar", "", withoutContiguous},
      {"contiguous.tar.gz", "tar.gz", "", withoutContiguous},
      // The old GNU sparse type ('S') is skipped; a PAX sparse file is a
      // regular file ('0') whose map precedes its data.
      {"sparse_gnu.tar", "tar", "", {{"before", "file 644 1"}, {"after", "file 644 2"}}},
      {"sparse_pax.tar",
       "tar",
       "",
       {{"before", "file 644 1"},
        {"holes", "file 644 " + Content(sparseFile())},
        {"after", "file 644 2"}}},
      // Concatenated gzip members are one stream.
      {"concatenated.tar.gz", "tar.gz", "", {{"one", "file 644 1"}, {"two", "file 644 2"}}},
      // The reader's own words, capital included.
      {"bad_crc.zip",
       "zip",
       "data: ZIP bad CRC: 0xb6ac8d3e should be 0x742d38ef",
       {{"data", "file 644 "}}},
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
