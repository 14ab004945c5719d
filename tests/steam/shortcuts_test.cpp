// The shortcut operations against the stand-in Steam page: the expressions
// that reach it, byte for byte, and what comes back.
#include <gtest/gtest.h>

#include "stand_in_test.h"

namespace brisvane::steam {
namespace {

class Shortcuts : public testing::StandInTest {};

TEST_F(Shortcuts, TextsReachSteamUnchangedInsideOneCall) {
  page_.Configure(R"({"first_app_id":4000000000})");
  const std::string name = "Tom's \"Quest\" \\ <b>&</b>\nII\xe2\x80\xa8";
  auto appId = client_.AddShortcut(context_, name, "/games/q/run \"it\".sh", "/games/q", "");
  ASSERT_TRUE(appId) << appId.error().Message();
  EXPECT_EQ(*appId, 4000000000u);
  EXPECT_FALSE(client_.SetShortcutName(context_, *appId, name));
  EXPECT_FALSE(client_.SetShortcutLaunchOptions(context_, *appId, "-x %command%"));
  EXPECT_FALSE(client_.SpecifyCompatTool(context_, *appId, "GE-Proton9-20"));
  EXPECT_FALSE(client_.SetArtwork(context_, *appId, "\x89PNG\r\n", "png", 1));
  EXPECT_FALSE(client_.SetArtwork(context_, *appId, "", "jpg", 0));
  EXPECT_FALSE(client_.RemoveShortcut(context_, *appId));

  const std::string literal = R"("Tom's \"Quest\" \\ \u003cb\u003e\u0026\u003c/b\u003e\nII\u2028")";
  EXPECT_EQ(page_.Expressions(),
            (std::vector<std::string>{
                "SteamClient.Apps.AddShortcut(" + literal +
                    R"(, "/games/q/run \"it\".sh", "/games/q", ""))",
                "SteamClient.Apps.SetShortcutName(4000000000, " + literal + ")",
                R"(SteamClient.Apps.SetShortcutLaunchOptions(4000000000, "-x %command%"))",
                R"(SteamClient.Apps.SpecifyCompatTool(4000000000, "GE-Proton9-20"))",
                "SteamClient.Apps.ClearCustomArtworkForApp(4000000000, 1)",
                R"(SteamClient.Apps.SetCustomArtworkForApp(4000000000, "iVBORw0K", "png", 1))",
                "SteamClient.Apps.ClearCustomArtworkForApp(4000000000, 0)",
                R"(SteamClient.Apps.SetCustomArtworkForApp(4000000000, "", "jpg", 0))",
                "SteamClient.Apps.RemoveShortcut(4000000000)",
            }));
}

TEST_F(Shortcuts, AddShortcutAcceptsOnlyAnAppId) {
  struct Case {
    const char* result; // the value's JSON text
    uint32_t appId;     // 0: refused
  } cases[] = {
      {"4294967295", 4294967295u},
      {"12.7", 12},
      {"1e3", 1000},
      {"1", 1},
      {"0", 0},
      {"-5", 0},
      {"4294967296", 0},
      {"0.5", 0},
      {"\"12\"", 0},
      {"null", 0},
      {"true", 0},
      {"[1]", 0},
  };
  for (const Case& c : cases) {
    page_.Configure(std::string(R"({"rules":[{"match":"AddShortcut","value_text":")") +
                    (c.result[0] == '"' ? "\\\"12\\\"" : c.result) + "\"}]}");
    auto appId = client_.AddShortcut(context_, "n", "e", "s", "o");
    if (c.appId != 0) {
      ASSERT_TRUE(appId) << c.result << ": " << appId.error().Message();
      EXPECT_EQ(*appId, c.appId) << c.result;
    } else {
      ASSERT_FALSE(appId) << c.result;
      EXPECT_EQ(appId.error().Message(),
                std::string("steam: AddShortcut returned ") + c.result + ", not an app id");
    }
  }
  page_.Configure(R"({"rules":[{"match":"AddShortcut","undefined":true}]})");
  EXPECT_EQ(client_.AddShortcut(context_, "n", "e", "s", "o").error().Message(),
            "steam: AddShortcut returned null, not an app id");
  page_.Configure(
      R"({"rules":[{"match":"AddShortcut","exception":{"description":"Error: full"}}]})");
  EXPECT_EQ(client_.AddShortcut(context_, "n", "e", "s", "o").error().Message(),
            "steam: Error: full");
}

TEST_F(Shortcuts, SetArtworkGoesOnWhenClearingFailsAndReturnsTheSettingsError) {
  page_.Configure(R"({"rules":[
    {"match":"ClearCustomArtwork","exception":{"description":"Error: nothing to clear"}},
    {"match":"SetCustomArtwork","times":1}]})");
  const std::string image(768 * 1024, '\xff');
  EXPECT_FALSE(client_.SetArtwork(context_, 7, image, "png", 3));
  ASSERT_EQ(page_.Expressions().size(), 2u);
  EXPECT_EQ(page_.Expressions()[1], "SteamClient.Apps.SetCustomArtworkForApp(7, \"" +
                                        std::string(1024 * 1024, '/') + "\", \"png\", 3)")
      << "a large image travels whole in one message";

  page_.Configure(R"({"rules":[{"match":"SetCustomArtwork","error":"Invalid parameters"}]})");
  EXPECT_EQ(client_.SetArtwork(context_, 7, "x", "png", 3).Message(), "steam: Invalid parameters");
}

} // namespace
} // namespace brisvane::steam
