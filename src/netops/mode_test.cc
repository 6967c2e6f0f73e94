/*
 * Feeds the parsers tables of good and bad texts and compares the parsed values and error messages
 * with the expected ones. The netops mode must match exactly, while DNS modes are trimmed and
 * lower-cased first. A padded or capitalised name is therefore refused in the first group of tests
 * and accepted in the second.
 */
#include "netops/mode.h"

#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;

TEST(ParseMode, AcceptsExactNames) {
  const std::pair<std::string, Mode> cases[] = {
      {"", Mode::kDisabled},
      {"disabled", Mode::kDisabled},
      {"dry-run", Mode::kDryRun},
      {"apply", Mode::kApply},
  };
  for (const auto& [text, want] : cases) {
    auto mode = ParseMode(text);
    // An ASSERT, so that a failed parse ends the test before the next line reads a value that is
    // not there.
    ASSERT_THAT(mode, IsOk()) << text;
    EXPECT_EQ(*mode, want) << text;
  }
}

TEST(ParseMode, RejectsEverythingElse) {
  // The single blank is refused although "" is accepted, because ParseMode tests for emptiness
  // without trimming.
  for (const char* text : {"Apply", "APPLY", " apply", "apply ", "dry_run", "dryrun", "enabled", " "}) {
    EXPECT_THAT(ParseMode(text), HasError(std::string("invalid netops mode: ") + text)) << text;
  }
}

TEST(ParseMode, NamesRoundTrip) {
  for (Mode mode : {Mode::kDisabled, Mode::kDryRun, Mode::kApply}) {
    auto parsed = ParseMode(ModeName(mode));
    ASSERT_THAT(parsed, IsOk());
    EXPECT_EQ(*parsed, mode);
  }
  EXPECT_EQ(ModeName(Mode::kDryRun), "dry-run");
}

TEST(ParseDNSMode, CanonicalValues) {
  // One row starts with a no-break space (U+00A0), so the trimming has to cover more than ASCII
  // blanks.
  const std::pair<std::string, std::string> cases[] = {
      {"", "resolvconf"},
      {"  \t", "resolvconf"},
      {"resolvconf", "resolvconf"},
      {"ResolvConf", "resolvconf"},
      {" RESOLVECTL\n", "resolvectl"},
      {"disabled", "disabled"},
      {"\u00a0Disabled ", "disabled"},
      {"auto", "auto"},
      {" AUTO\t", "auto"},
  };
  for (const auto& [text, want] : cases) {
    auto mode = ParseDNSMode(text);
    ASSERT_THAT(mode, IsOk()) << text;
    EXPECT_EQ(*mode, want) << text;
  }
}

TEST(ParseDNSMode, UnsupportedQuotesGivenText) {
  // The messages are raw strings: the third input holds a real quote and newline, and its message
  // holds their backslash escapes.
  const std::pair<std::string, std::string> cases[] = {
      {"systemd", R"(unsupported DNS mode "systemd"; expected "resolvconf", "resolvectl", "disabled", or "auto")"},
      {" Off ", R"(unsupported DNS mode " Off "; expected "resolvconf", "resolvectl", "disabled", or "auto")"},
      {"a\"b\n", R"(unsupported DNS mode "a\"b\n"; expected "resolvconf", "resolvectl", "disabled", or "auto")"},
      {"resolv conf",
       R"(unsupported DNS mode "resolv conf"; expected "resolvconf", "resolvectl", "disabled", or "auto")"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_THAT(ParseDNSMode(text), HasError(want)) << text;
  }
}

TEST(ParsePlanDNSMode, RefusesTheUndecidedMode) {
  for (const char* text : {"", "resolvconf", "Resolvectl", "disabled"}) {
    // Compared with ParseDNSMode instead of fixed texts: for decided modes the two must agree, so
    // "" gives "resolvconf" in both.
    EXPECT_EQ(*ParsePlanDNSMode(text), *ParseDNSMode(text)) << text;
  }
  EXPECT_THAT(ParsePlanDNSMode(" Auto"), HasError(R"(DNS mode "auto" must be decided before a plan is built)"));
  EXPECT_THAT(ParsePlanDNSMode("x"), HasError(R"(unsupported DNS mode "x"; expected "resolvconf", "resolvectl", )"
                                              R"("disabled", or "auto")"));
}

}  // namespace
}  // namespace talvoro::netops
