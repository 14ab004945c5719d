#include "base/error.h"

#include <gtest/gtest.h>

namespace brisvane {
namespace {

const Error ErrSentinel = Error("sentinel happened");

struct Refusal {
  std::string status;
};

TEST(Error, SuccessIsEmpty) {
  const Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Wrap("context", ok));
  EXPECT_FALSE(Is(ok, ErrSentinel));
  EXPECT_FALSE(Is(ErrSentinel, ok));
}

TEST(Error, WrapKeepsTheCauseReachable) {
  const Error wrapped = Wrap("could not add the game to Steam", Wrap("step", ErrSentinel));
  EXPECT_EQ(wrapped.Message(), "could not add the game to Steam: step: sentinel happened");
  EXPECT_TRUE(Is(wrapped, ErrSentinel));
  EXPECT_TRUE(wrapped.Cause().Cause().SameAs(ErrSentinel));
}

TEST(Error, IdentityIsNotTheMessage) {
  const Error lookalike("sentinel happened");
  EXPECT_FALSE(Is(lookalike, ErrSentinel));
  EXPECT_FALSE(Is(Error("outer: sentinel happened", lookalike), ErrSentinel));
  EXPECT_TRUE(Is(Error("in its own words", ErrSentinel), ErrSentinel));
}

TEST(Error, AsFindsATypedDetailAlongTheChain) {
  const Error refused = Error::WithDetail("refused", Refusal{"cancelled"});
  const Error wrapped = Wrap("could not report", refused);
  const Refusal* found = As<Refusal>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, "cancelled");
  EXPECT_EQ(As<Refusal>(ErrSentinel), nullptr);
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

Result<int> parseDigit(char c) {
  if (c < '0' || c > '9') return Fail(Error("not a digit"));
  return c - '0';
}

Result<int> sumOfDigits(char a, char b) {
  TRY_ASSIGN(const int first, parseDigit(a));
  TRY_ASSIGN(const int second, parseDigit(b));
  return first + second;
}

Error checkDigit(char c) {
  TRY(parseDigit(c));
  return Error();
}

TEST(Error, TryPropagatesIntoErrorsAndResults) {
  EXPECT_EQ(sumOfDigits('3', '4').value(), 7);
  EXPECT_EQ(sumOfDigits('3', 'x').error().Message(), "not a digit");
  EXPECT_FALSE(checkDigit('5'));
  EXPECT_EQ(checkDigit('y').Message(), "not a digit");
}

TEST(Error, FormatsAsItsMessage) {
  EXPECT_EQ(fmt::format("failed ({})", Error("boom")), "failed (boom)");
}

} // namespace
} // namespace brisvane
