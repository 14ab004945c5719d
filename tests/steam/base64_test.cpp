#include "steam/base64.h"

#include <gtest/gtest.h>

namespace brisvane::steam {
namespace {

TEST(Base64, UsesTheStandardAlphabetWithPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Base64(c.bytes), c.text) << c.text;
  EXPECT_EQ(Base64(std::string(3000, 'x')).find('\n'), std::string::npos) << "no line breaks";
}

} // namespace
} // namespace brisvane::steam
