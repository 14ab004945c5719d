#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/artwork.h"
#include "fakes.h"

namespace brisvane::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class ArtworkTest : public ::testing::Test, protected fakes::Harness {};

TEST_F(ArtworkTest, SetsEachKnownSlotAndPassesOverTheRest) {
  server.images.emplace("/p", api::Fetched{"P", "image/jpeg", Error()});
  server.images.emplace("/h", api::Fetched{"H", " image/png; name=cover", Error()});
  server.images.emplace("/l", api::Fetched{"L", "image/png", Error()});
  SetArtwork(context, server, steam, 7,
             {{"portrait", "/p"}, {"logo", "/l"}, {"hero", "/h"}, {"landscape", std::nullopt}},
             log.Make());
  EXPECT_THAT(steam.calls, UnorderedElementsAre("SetArtwork 7|P|jpg|0", "SetArtwork 7|H|png|1"));
  EXPECT_THAT(log.lines, IsEmpty());
}

TEST_F(ArtworkTest, ImagesSteamDoesNotTakeAreWarnedAbout) {
  for (const char* type : {"IMAGE/PNG", "image/jpg", "image/webp", ""}) {
    SCOPED_TRACE(type);
    log.lines.clear();
    server.images.clear();
    server.images.emplace("/p", api::Fetched{"P", type, Error()});
    SetArtwork(context, server, steam, 7, {{"portrait", "/p"}}, log.Make());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_THAT(
        log.WithoutTime()[0],
        ::testing::StartsWith(
            "level=WARN msg=\"artwork is in a format Steam does not take\" slot=portrait type="));
  }
  EXPECT_TRUE(steam.calls.empty());
}

TEST_F(ArtworkTest, EveryFailureIsAWarningAndTheNextSlotIsTried) {
  server.images.emplace("/h", api::Fetched{"H", "image/png", Error()});
  server.images.emplace("/l", api::Fetched{"L", "image/png", Error()});
  steam.failures["SetArtwork"] = Error("steam: no");
  SetArtwork(context, server, steam, 7,
             {{"portrait", "/missing"}, {"hero", "/h"}, {"landscape", "/l"}}, log.Make());
  EXPECT_EQ(steam.calls.size(), 2u);
  EXPECT_EQ(log.lines.size(), 3u);
  EXPECT_TRUE(log.Contains(
      "msg=\"could not fetch artwork\" slot=portrait error=\"404 Not Found from /missing\""));
  EXPECT_TRUE(log.Contains("msg=\"could not set artwork\" slot=hero error=\"steam: no\""));
}

} // namespace
} // namespace brisvane::agent
