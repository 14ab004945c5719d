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

TEST(Json, ParseFirstJsonStopsAfterOneValue) {
  struct Case {
    std::string text;
    std::string value; // compact; empty: fails
  } cases[] = {
      {R"( {"a":1} trailing words)", R"({"a":1})"},
      {"[1,2][3]", "[1,2]"},
      {"\"x\xff\"", "\"x\xef\xbf\xbd\""},
      {"", ""},
      {R"({"a":)", ""},
  };
  for (const Case& c : cases) {
    Result<Json> value = ParseFirstJson(c.text);
    if (c.value.empty()) {
      EXPECT_FALSE(value) << c.text;
    } else {
      ASSERT_TRUE(value) << c.text << ": " << value.error().Message();
      EXPECT_EQ(value->dump(), c.value) << c.text;
    }
  }
  EXPECT_EQ(ParseFirstJson("").error().Message().rfind("parse error", 0), 0u);
}

TEST(Json, KeysMatchExactlyBeforeIgnoringCase) {
  const std::string_view keys[] = {"name", "Name", "installId"};
  EXPECT_EQ(MatchJsonKey(keys, "Name"), 1u);
  EXPECT_EQ(MatchJsonKey(keys, "NAME"), 0u);
  EXPECT_EQ(MatchJsonKey(keys, "INSTALLID"), 2u);
  EXPECT_EQ(MatchJsonKey(keys, "install"), std::nullopt);
}

TEST(Json, ReadersLeaveFieldsAloneForNull) {
  std::string text = "kept";
  int64_t number = 7;
  std::optional<std::string> optional = "set";
  std::vector<std::string> list{"a"};
  const Json null = nullptr;
  EXPECT_FALSE(ReadJson(null, text));
  EXPECT_FALSE(ReadJson(null, number));
  EXPECT_FALSE(ReadJson(null, optional));
  EXPECT_FALSE(ReadJson(null, list));
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(number, 7);
  EXPECT_EQ(optional, std::nullopt);
  EXPECT_TRUE(list.empty());

  EXPECT_FALSE(ReadJson(Json(-5), number));
  EXPECT_EQ(number, -5);
  EXPECT_EQ(ReadJson(Json(true), number).Message(), "a boolean is not a whole number");
  EXPECT_EQ(ReadJson(Json::array({"x", 1}), list).Message(), "element 1: a number is not a string");
  EXPECT_TRUE(list.empty()) << "a failed list is not half filled";
}

} // namespace
} // namespace brisvane
