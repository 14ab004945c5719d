#include "base/json.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(Json, EncodesWithEmbeddingSafeEscapes) {
  Json value = Json::object();
  value["name"] = "<b>Tom & Jerry</b>";
  value["separators"] = "a\xe2\x80\xa8"
                        "b\xe2\x80\xa9";
  value["broken"] = "x\xff";
  value["quote"] = "say \"hi\"\n";
  EXPECT_EQ(
      EncodeJson(value),
      R"({"name":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e","separators":"a\u2028b\u2029",)"
      "\"broken\":\"x\xef\xbf\xbd\",\"quote\":\"say \\\"hi\\\"\\n\"}");
  EXPECT_EQ(EncodeJson(value["name"], JsonLayout::Indented),
            R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")");
}

TEST(Json, ParsesOneValueAndExplainsFailures) {
  auto parsed = ParseJson(R"({"b":1,"a":"x\u00e9"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->begin().key(), "b") << "members keep their order";
  EXPECT_EQ((*parsed)["a"], "x\xc3\xa9");

  auto invalidUtf8 = ParseJson("\"a\xff\"");
  ASSERT_TRUE(invalidUtf8);
  EXPECT_EQ(*invalidUtf8, "a\xef\xbf\xbd");

  for (const char* damaged : {"", "{\"server\": \"x\"", "{} trailing"}) {
    auto failed = ParseJson(damaged);
    ASSERT_FALSE(failed) << damaged;
    EXPECT_EQ(failed.error().Message().rfind("parse error", 0), 0u) << failed.error().Message();
  }
}

} // namespace
} // namespace brisvane
