/*
 * Writes text as a JavaScript string literal and cuts error text down to its first line. Both are
 * plain functions from text to text, checked against tables and single examples.
 */
#include "steam/javascript.h"

#include <gtest/gtest.h>

namespace brisvane::steam {
namespace {

TEST(Js, WritesALiteralNothingCanBreakOutOf) {
  // The explicit length of 9 keeps the zero byte inside the text, where a plain literal would end.
  // Each byte that is not valid UTF-8 becomes one U+FFFD, while DEL and valid multi-byte
  // characters pass through as they are.
  struct Case {
    std::string text;
    std::string literal;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"quoted\" back\\slash", R"("a \"quoted\" back\\slash")"},
      {"</script><!-- & -->", R"("\u003c/script\u003e\u003c!-- \u0026 --\u003e")"},
      {"line\nfeed\r\ttab\b\f", R"("line\nfeed\r\ttab\b\f")"},
      {std::string("nul\0unit\x1f", 9), R"("nul\u0000unit\u001f")"},
      {"sep\xe2\x80\xa8par\xe2\x80\xa9", R"("sep\u2028par\u2029")"},
      {"bad\xff\xc3", "\"bad\xef\xbf\xbd\xef\xbf\xbd\""},
      {"del\x7f caf\xc3\xa9 \xf0\x9f\x8e\xae", "\"del\x7f caf\xc3\xa9 \xf0\x9f\x8e\xae\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JsString(c.text), c.literal) << c.text;
}

TEST(FirstLine, EndsBeforeTheFirstLineFeed) {
  EXPECT_EQ(FirstLine("Error: no\n    at x\n"), "Error: no");
  EXPECT_EQ(FirstLine("one line"), "one line");
  // Only the line feed ends a line, so the carriage return before it stays.
  EXPECT_EQ(FirstLine("crlf\r\nnext"), "crlf\r");
  EXPECT_EQ(FirstLine("\nlater"), "");
}

} // namespace
} // namespace brisvane::steam
