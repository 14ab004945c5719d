#include "base/system_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(SystemError, WritesTheReasonInLowerCase) {
  EXPECT_EQ(SystemError("pipe", EMFILE).Message(), "pipe: too many open files");
  EXPECT_EQ(SystemError("connect", std::make_error_code(std::errc::connection_refused)).Message(),
            "connect: connection refused");
  EXPECT_EQ(SystemError("open", std::filesystem::path("/x/config.json"), EACCES).Message(),
            "open /x/config.json: permission denied");
}

} // namespace
} // namespace brisvane
