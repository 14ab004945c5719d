/*
 * Finds the compatibility tools a Steam installation offers, from folder names of Proton builds
 * and from the VDF files of custom tools. The fixture lays out a Steam root below a temporary
 * home, and the tests fill it with good, damaged and misleading entries. CompatTools gives the
 * merged list, while ValveProtonName, LibraryFolders and CustomToolNames are also checked on their
 * own.
 */
#include "steam/compat_tools.h"

#include <gtest/gtest.h>

#include "temp_home.h"

namespace brisvane::steam {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(ValveProtonName, MatchesTheFolderNamesOfSteamsOwnBuilds) {
  struct Case {
    const char* folder;
    const char* name;
  } cases[] = {
      {"Proton 9.0 (Beta)", "proton_9"},
      {"Proton 8.0", "proton_8"},
      {"Proton 10.0", "proton_10"},
      {"Proton 6.3", "proton_63"},
      {"Proton 5.13", "proton_513"},
      {"Proton 9.0-1", "proton_9"},
      {"Proton 9.0a", ""},
      {"Proton 9.00", "proton_900"},
      {"Proton 9", ""},
      {"proton 9.0", ""},
      {"Proton 9.0_1", ""},
      {"Proton 9.0.1", "proton_9"},
      {"Proton 9.0\xc3\xa9", "proton_9"}, // é is no ASCII word character
      {"Proton \xef\xbc\x99.0", ""},      // nor is a full-width digit a digit
      {"Proton  9.0", ""},
      {"Proton 9..0", ""},
      {"Proton .0", ""},
      {" Proton 9.0", ""},
      {"Proton - Experimental", "proton_experimental"},
      {"proton - experimental", ""},
      {"Proton Hotfix", "proton_hotfix"},
      {"PROTON hotfix", "proton_hotfix"},
      {"Proton Hotfix 2", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ValveProtonName(c.folder), c.name) << '"' << c.folder << '"';
}

class CompatToolsTest : public testing::TempHome {
protected:
  // The base class goes first, since the paths are built on home_. library_ is only named here. A
  // test that wants a second library creates it, and the spaces in its path have to survive the
  // VDF file.
  void SetUp() override {
    TempHome::SetUp();
    root_ = home_ / ".local/share/Steam";
    library_ = home_ / "SD card/Steam Library";
    fs::create_directories(root_ / "steamapps/common");
  }

  // The names are VDF lines, placed as they are inside the two nested blocks.
  void addTool(const fs::path& file, const std::string& names) const {
    write(file, "\"compatibilitytools\"\n{\n  \"compat_tools\"\n  {\n" + names + "  }\n}\n");
  }

  fs::path root_;
  fs::path library_;
};

TEST_F(CompatToolsTest, ListsCustomToolsAndProtonBuildsOfEveryLibrarySorted) {
  // Tools installed for the whole system would add to the list and upset the exact comparison
  // below.
  if (fs::exists("/usr/share/steam/compatibilitytools.d")) {
    GTEST_SKIP() << "this machine has system-wide tools";
  }
  const fs::path tools = root_ / "compatibilitytools.d";
  // "Alt-Tool" has a string where a block is usual, and its key still counts as a tool.
  addTool(tools / "GE-Proton9-20/compatibilitytool.vdf",
          "    \"GE-Proton9-20\" { \"display_name\" \"GE-Proton9-20\" }\n"
          "    \"Alt-Tool\" \"\"\n");
  // Checks two things at once: a folder with a leading dot is read, and the block names match in
  // any letter case.
  write(tools / ".hidden/compatibilitytool.vdf",
        R"("CompatibilityTools" { "Compat_Tools" { "hidden_tool" {} } })");
  // A file cut off in the middle and one with text in place of the block add no names, and they do
  // not stop the other files from being read.
  write(tools / "broken/compatibilitytool.vdf", R"("compatibilitytools" { "compat_tools" {)");
  write(tools / "text/compatibilitytool.vdf", R"("compatibilitytools" "text")");
  // A .vdf file lying directly in the tools folder is read as well. It repeats GE-Proton9-20,
  // which may appear only once in the result.
  addTool(tools / "direct.vdf", "    \"Direct_Tool\" {}\n    \"GE-Proton9-20\" {}\n");

  // Only the first two of these names may reach the list. Half-Life is no Proton name, "Proton
  // 7.0" is a file, and "Proton 6.3" is a link to a folder, so neither proton_7 nor proton_63 is
  // expected.
  fs::create_directory(root_ / "steamapps/common/Proton 8.0");
  fs::create_directory(root_ / "steamapps/common/Proton - Experimental");
  fs::create_directory(root_ / "steamapps/common/Half-Life");
  write(root_ / "steamapps/common/Proton 7.0", "a file");
  fs::create_directory_symlink(root_ / "steamapps/common/Proton 8.0",
                               root_ / "steamapps/common/Proton 6.3");
  fs::create_directories(library_ / "steamapps/common/Proton 9.0 (Beta)");
  fs::create_directories(library_ / "steamapps/common/proton hotfix");
  // Entry 0 repeats the root, 1 is the second library and 2 does not exist. Entries 3 and 4 have
  // no usable path, and the last key is not a block. None of these may spoil the list.
  write(root_ / "steamapps/libraryfolders.vdf", "\"libraryfolders\"\n{\n"
                                                "  \"0\" { \"path\" \"" +
                                                    root_.string() +
                                                    "\" }\n"
                                                    "  \"1\" { \"path\" \"" +
                                                    library_.string() +
                                                    "\" }\n"
                                                    "  \"2\" { \"path\" \"" +
                                                    home_.string() +
                                                    "/missing\" }\n"
                                                    "  \"3\" { \"label\" \"no path\" }\n"
                                                    "  \"4\" { \"path\" { } }\n"
                                                    "  \"contentstatsid\" \"123\"\n}\n");

  // Sorted by byte value, so capitals come before small letters and digits before letters.
  EXPECT_EQ(CompatTools(root_),
            (Names{"Alt-Tool", "Direct_Tool", "GE-Proton9-20", "hidden_tool", "proton_8",
                   "proton_9", "proton_experimental", "proton_hotfix"}));
}

TEST_F(CompatToolsTest, NothingInstalledGivesAnEmptyList) {
  if (fs::exists("/usr/share/steam/compatibilitytools.d")) {
    GTEST_SKIP() << "this machine has system-wide tools";
  }
  // Neither an empty steamapps/common nor a root that does not exist counts as an error.
  EXPECT_EQ(CompatTools(root_), Names{});
  EXPECT_EQ(CompatTools(home_ / "no such root"), Names{});
}

TEST_F(CompatToolsTest, LibraryFoldersPutsTheRootFirstAndKeepsRepeats) {
  const auto folders = [&] { return LibraryFolders(root_); };
  EXPECT_EQ(folders(), std::vector<fs::path>{root_}) << "no file";

  write(root_ / "steamapps/libraryfolders.vdf", R"("libraryfolders" { "0" { "path" "/a" )");
  EXPECT_EQ(folders(), std::vector<fs::path>{root_}) << "a damaged file";

  write(root_ / "steamapps/libraryfolders.vdf", R"("libraryfolders" "text")");
  EXPECT_EQ(folders(), std::vector<fs::path>{root_});

  // Entry 0 equals the root and is dropped, as the root already stands first. Entries 1 and 2 both
  // stay although they are the same path. Entry 3 differs from the root by its final slash and
  // stays too.
  write(root_ / "steamapps/libraryfolders.vdf",
        "\"LibraryFolders\" { \"1\" { \"Path\" \"/b\" } \"0\" { \"path\" \"" + root_.string() +
            "\" } \"2\" { \"path\" \"/b\" } \"3\" { \"path\" \"" + root_.string() + "/\" } }");
  EXPECT_EQ(folders(), (std::vector<fs::path>{root_, "/b", "/b", root_.string() + "/"}))
      << "only the root's exact text is left out";
}

TEST_F(CompatToolsTest, CustomToolNamesReadsEveryKeyOfTheToolsBlock) {
  const fs::path file = home_ / "tool.vdf";
  EXPECT_EQ(CustomToolNames(file), Names{}) << "no file";
  // Written as b, a and expected as a, b: the names come back sorted.
  addTool(file, "    \"b\" {}\n    \"a\" \"text value\"\n");
  EXPECT_EQ(CustomToolNames(file), (Names{"a", "b"}));
  write(file, R"("compatibilitytools" { "other" {} })");
  EXPECT_EQ(CustomToolNames(file), Names{});
}

} // namespace
} // namespace brisvane::steam
