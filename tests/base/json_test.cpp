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

TEST(Json, RefusesNestingDeeperThanItsLimitWithoutExhaustingTheStack) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth)));
  for (size_t depth : {kMaxJsonDepth + 1, size_t{200'000}}) {
    auto failed = ParseJson(nested(depth));
    ASSERT_FALSE(failed) << depth;
    EXPECT_EQ(failed.error().Message(), "parse error: nested deeper than 512 levels");
  }
  // Unclosed brackets are refused for their depth before their end is missed.
  EXPECT_FALSE(ParseFirstJson(std::string(200'000, '[')));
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

struct Sample {
  std::string type;
  std::string value; // raw
};

// The record binder finds it by this name.
// NOLINTNEXTLINE(readability-identifier-naming)
Error ReadJson(const Json& json, Sample& sample) {
  return ReadJsonObject(json, {Bind("type", sample.type), BindRaw("value", sample.value)});
}

TEST(DecodeJson, KeepsAMembersTextAsItStood) {
  struct Case {
    std::string member; // the text after "value":
    std::string raw;
  } cases[] = {
      {"12.70", "12.70"},
      {" -1.5e+3 ", "-1.5e+3"},
      {R"("a\u003Cb")", R"("a\u003Cb")"},
      {R"("ends in \\")", R"("ends in \\")"},
      {R"("quote \" and } inside")", R"("quote \" and } inside")"},
      {"{ \"a\" : [1, {\"b\":\"}\"}] }", "{ \"a\" : [1, {\"b\":\"}\"}] }"},
      {"[true,false,null, [] ,{}]", "[true,false,null, [] ,{}]"},
      {"\n\ttrue\r\n", "true"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"type":"t", "value":)" + c.member + "}";
    Sample sample;
    ASSERT_FALSE(DecodeJson(text, sample)) << text;
    EXPECT_EQ(sample.value, c.raw) << text;
    EXPECT_EQ(sample.type, "t") << text;
  }

  // Members of objects inside arrays, keys spelled with escapes or capitals,
  // and the later of two members taken, as a record's other fields are.
  std::vector<Sample> samples;
  ASSERT_FALSE(DecodeJson(R"([{"v\u0061lue":[1]}, {"VALUE": "x", "value" : 2 , "type":"b"}, null])",
                          samples));
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].value, "[1]");
  EXPECT_EQ(samples[1].value, "2");
  EXPECT_EQ(samples[1].type, "b");
  EXPECT_EQ(samples[2].value, "");

  Sample sample;
  EXPECT_EQ(DecodeJson(R"({"type":5})", sample).Message(),
            "member \"type\": a number is not a string");
  EXPECT_EQ(DecodeJson("{} {}", sample).Message().rfind("parse error", 0), 0u);
  EXPECT_FALSE(ReadJson(*ParseJson(R"({"value": 1.50})"), sample));
  EXPECT_EQ(sample.value, "1.5") << "a value not read by DecodeJson is encoded";
}

TEST(DecodeJson, KeepsTheTextsOfManyAndLargeObjects) {
  // Each of many objects keeps its own texts; in an object large enough to
  // be indexed, a key repeated far apart keeps the later text.
  std::string text = "[";
  for (int i = 0; i < 100; ++i)
    text += R"({"type":"t","value":[)" + std::to_string(i) + "]},";
  text += R"({"value":"first",)";
  for (int i = 0; i < 1000; ++i)
    text += "\"f" + std::to_string(i) + "\":0,";
  text += R"("value" : "last" , "type":"large"}])";
  std::vector<Sample> samples;
  ASSERT_FALSE(DecodeJson(text, samples));
  ASSERT_EQ(samples.size(), 101u);
  for (size_t i = 0; i < 100; ++i)
    ASSERT_EQ(samples[i].value, "[" + std::to_string(i) + "]") << i;
  EXPECT_EQ(samples[100].value, R"("last")");
  EXPECT_EQ(samples[100].type, "large");
}

TEST(Json, ObjectsFindEveryMemberWhateverTheirSize) {
  // Small objects are searched one by one and larger ones through an index:
  // sizes on both sides of the change, read with a repeated first key, then
  // shrunk back across it.
  for (const int size : {1, 8, 9, 10, 17, 1000}) {
    std::string text = "{";
    for (int i = 0; i < size; ++i)
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    auto parsed = ParseJson(text + "\"k0\":-1}");
    ASSERT_TRUE(parsed) << size;
    Json& object = *parsed;
    ASSERT_EQ(object.size(), static_cast<size_t>(size));
    EXPECT_EQ(object.begin().key(), "k0") << size;
    EXPECT_EQ(object["k0"], -1) << size;
    for (int i = 1; i < size; ++i)
      ASSERT_EQ(object.at("k" + std::to_string(i)), i) << size;
    EXPECT_FALSE(object.contains("k" + std::to_string(size))) << size;

    for (int i = 0; i + 1 < size; i += 2)
      object.erase("k" + std::to_string(i));
    for (int i = 0; i < size; ++i)
      ASSERT_EQ(object.contains("k" + std::to_string(i)), i % 2 == 1 || i + 1 == size)
          << size << " k" << i;
  }
}

TEST(Json, ObjectsFindMembersByKeyAndKeepTheirOrder) {
  auto parsed = ParseJson(R"({"b":1,"a":2,"b":3,"c":{"x":[]}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"b":3,"a":2,"c":{"x":[]}})")
      << "a repeated key keeps its place and takes the later value";

  Json object = Json::object();
  for (int i = 0; i < 1000; ++i)
    object["k" + std::to_string(i)] = i;
  object.erase("k500");
  object.erase(object.find("k0"));
  EXPECT_EQ(object.size(), 998u);
  EXPECT_EQ(object.begin().key(), "k1");
  EXPECT_FALSE(object.contains("k500"));
  EXPECT_EQ(object.at("k999"), 999);
  EXPECT_EQ(object["k501"], 501) << "found after the members behind an erased one moved up";
  const Json copy = object;
  EXPECT_EQ(copy.at("k998"), 998);
  EXPECT_EQ(copy, object);
}

} // namespace
} // namespace brisvane
