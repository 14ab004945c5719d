#include "base/ascii.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(EqualIgnoringCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Location", "location", true},
      {"PROTON HOTFIX", "Proton Hotfix", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"@[\\]^", "`{|}~", false},      // one bit apart, as the letters are
      {"\xc3\xa9", "\xc3\x89", false}, // é and É: not ASCII
      // The whole of both, past the NUL, not only the text before it.
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
      {std::string_view("a\0b", 3), std::string_view("A\0C", 3), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EqualIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

} // namespace
} // namespace brisvane
