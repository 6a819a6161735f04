/*
 * Checks how a chain of errors reads and how long it lives. Load wraps the failure of ReadPort,
 * which itself carries a cause, so one failing call yields three levels to inspect. The first test
 * walks that chain from the full text down to the root; the second copies an error out of its
 * scope and compares errors by content.
 */
#include "common/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

Result<int> ReadPort(bool fail) {
  if (fail) return Fail("config: cannot read port", Error("strconv: invalid syntax"));
  return 1883;
}

Status Load(bool fail) {
  auto port = ReadPort(fail);
  if (!port)
    return Fail(Wrap("storage: cannot load a configuration file from path /x", port.error()));
  return Ok();
}

TEST(ErrorTest, WrappedTextReadsOuterThenInner) {
  const Error plain("adapter: thing not found");
  EXPECT_EQ(plain.Text(), "adapter: thing not found");
  EXPECT_EQ(plain.Cause(), nullptr);
  // The addresses are compared because an error without a cause is its own root, not a copy of it.
  EXPECT_EQ(&plain.Root(), &plain);

  auto status = Load(true);
  ASSERT_FALSE(status.has_value());
  const Error& e = status.error();
  EXPECT_EQ(e.Text(),
            "storage: cannot load a configuration file from path /x: config: cannot read port: "
            "strconv: invalid syntax");
  EXPECT_EQ(e.Message(), "storage: cannot load a configuration file from path /x");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "config: cannot read port");
  EXPECT_EQ(e.Root().Text(), "strconv: invalid syntax");
  EXPECT_EQ(e.Root().Cause(), nullptr);
  EXPECT_EQ(fmt::format("failed: {}", e), "failed: " + e.Text());

  EXPECT_TRUE(Load(false).has_value());
  EXPECT_EQ(*ReadPort(false), 1883);
}

TEST(ErrorTest, CopiesKeepTheirCauseAfterTheOriginalIsGone) {
  Error copy;
  {
    Error original = Wrap("outer", Errorf("inner {} {}", 42, "x"));
    copy = original;
  }
  EXPECT_EQ(copy.Text(), "outer: inner 42 x");
  EXPECT_EQ(copy.Root().Message(), "inner 42 x");
  EXPECT_EQ(copy, Wrap("outer", Error("inner 42 x")));
  // Equality takes in the cause, so a matching outer message is not enough.
  EXPECT_FALSE(copy == Error("outer"));
}

}  // namespace
}  // namespace kelvo
