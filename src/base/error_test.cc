/*
 * Builds small chains of wrapped and joined errors and checks that the top-level text reads as
 * intended while the code, errno and payload further down can still be found. Functions that halve
 * even numbers and reject odd ones then send values and errors through the TRY macros.
 */
#include "base/error.h"

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

struct PathPayload {
  std::string path;
};

TEST(Error, WrapKeepsCauseTestable) {
  Error cause = Error::Errno(ENOENT, "open /x");
  Error wrapped = Wrap(Wrap(cause, "load config"), "start");
  EXPECT_EQ(wrapped.message(), "start: load config: open /x: No such file or directory");
  EXPECT_TRUE(Is(wrapped, Code::kNotFound));
  EXPECT_TRUE(IsErrno(wrapped, ENOENT));
  EXPECT_EQ(wrapped.sys_errno(), ENOENT);
  EXPECT_EQ(wrapped.code(), Code::kNotFound);
  EXPECT_FALSE(Is(wrapped, Code::kCanceled));
}

TEST(Error, WrapWithTextKeepsCauseUnderItsOwnText) {
  Error cause = Error::Errno(ENOENT, "open /x").WithPayload(PathPayload{"/x"});
  Error wrapped = WrapWithText(cause, "ip [route del] failed: open /x: No such file or directory: out\n");
  EXPECT_EQ(wrapped.message(), "ip [route del] failed: open /x: No such file or directory: out\n");
  EXPECT_TRUE(Is(wrapped, Code::kNotFound));
  EXPECT_TRUE(IsErrno(wrapped, ENOENT));
  ASSERT_NE(As<PathPayload>(wrapped), nullptr);
  EXPECT_EQ(As<PathPayload>(wrapped)->path, "/x");
  ASSERT_EQ(wrapped.causes().size(), 1U);
  EXPECT_EQ(wrapped.causes()[0].message(), "open /x: No such file or directory");
}

TEST(Error, JoinKeepsEveryCause) {
  // The payload sits on the second member, so As has to go past the first one and, below, past the
  // wrapper around the join.
  Error joined = Join({Error("first", Code::kCanceled), Error("second").WithPayload(PathPayload{"/p"})});
  EXPECT_EQ(joined.message(), "first\nsecond");
  EXPECT_TRUE(Is(joined, Code::kCanceled));
  const PathPayload* p = As<PathPayload>(Wrap(joined, "ctx"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->path, "/p");
  EXPECT_EQ(As<int>(joined), nullptr);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd value: {}", v);
  return v / 2;
}

Result<int> Quarter(int v) {
  TRY_ASSIGN(int half, Half(v));
  // Assigns to the `half` declared above. The macro names its temporary after the line number, so
  // two uses in one scope need separate lines. 12 becomes 6 and then 3; 6 becomes 3, which the
  // second call rejects.
  TRY_ASSIGN(half, Half(half));
  return half;
}

Result<void> CheckEven(int v) {
  // The halved value is dropped; a failure passes from Result<int> to this function's Result<void>
  // as a plain Error.
  TRY(Half(v));
  return Ok();
}

TEST(Result, MacrosPropagate) {
  EXPECT_EQ(*Quarter(12), 3);
  EXPECT_THAT(Quarter(6), HasError("odd value: 3"));
  EXPECT_THAT(CheckEven(4), IsOk());
  EXPECT_THAT(CheckEven(5), HasError("odd value: 5"));
  EXPECT_EQ(Result<int>(Error("x")).value_or(7), 7);
  EXPECT_EQ(fmt::format("{}", Error("boom")), "boom");
}

}  // namespace
}  // namespace talvoro::base
