// Test helper: a fixture with a running stand-in Steam page and a Client
// pointed at it.
#pragma once

#include <gtest/gtest.h>

#include "base/context.h"
#include "stand_in.h"
#include "steam/client.h"

namespace brisvane::steam::testing {

class StandInTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_FALSE(page_.Url().empty()) << "the stand-in did not start"; }

  StandIn page_;
  Client client_{page_.Url()};
  Context context_ = Context::Background();
};

// A port of 127.0.0.1 on which nothing listens.
int ClosedPort();

} // namespace brisvane::steam::testing
