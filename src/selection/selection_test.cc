/*
 * Fixes how a connect command's words and option texts turn into a target, from the text steps up
 * to the full parse. Slug cleaning and the server name pattern are tried alone first, then tables
 * of arguments run through the whole parser. An accepted case compares the entire Target, so a
 * member that a case leaves out must still hold its default. A refused case compares the error
 * text.
 */
#include "selection/selection.h"

#include "base/strings.h"
#include "tests/testing.h"

namespace talvoro::selection {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// Each "-" and each run of blanks gives its own underscore: the two blanks in "São  Paulo" become
// one, while "-x- y" keeps two in a row, "_x__y".
TEST(Selection, NormalizesSlugs) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"New York", "new_york"},
           {"new-york", "new_york"},
           {"  US  ", "us"},
           {"\tSão  Paulo\n", "são_paulo"},
           {"ÉCOLE", "école"},
           {"a\xc2\xa0"
            "b",
            "a_b"},  // no-break space is white space
           {"-x- y",
            "_x_"
            "_y"},
           {"", ""},
           {" \t ", ""},
       }) {
    EXPECT_EQ(normalizeSlug(c.in), c.want) << base::Quote(c.in);
  }
  EXPECT_EQ(normalizeArgs({" ", "US", "", "New York"}), (std::vector<std::string>{"us", "new_york"}));
}

TEST(Selection, ServerNamePattern) {
  for (std::string_view yes : {"us1", "us12", "de0099"}) EXPECT_TRUE(isServerName(yes)) << yes;
  // "US1" fails because the pattern knows lower case alone, so words must be normalized before
  // they are tested.
  for (std::string_view no : {"us", "u1", "usa1", "us1x", "US1", "1us", "us-1", ""}) {
    EXPECT_FALSE(isServerName(no)) << no;
  }
}

TEST(Selection, ParsesConnectTargets) {
  struct Case {
    std::vector<std::string> args;
    std::string group, city;
    Target want;
    const char* error;
  };
  // A word that misses the server pattern, such as "usa1x", falls back to a country. With both
  // options given the group wins and City stays empty. Blank words and a blank group count as
  // absent.
  const std::vector<Case> cases = {
      {{}, "", "", {.Kind = "recommended", .Recommended = true}, nullptr},
      {{"US"}, "", "", {.Kind = "country", .Raw = "us", .Country = "us"}, nullptr},
      {{"us12"}, "", "", {.Kind = "server", .Raw = "us12", .Server = "us12"}, nullptr},
      {{"usa1x"}, "", "", {.Kind = "country", .Raw = "usa1x", .Country = "usa1x"}, nullptr},
      {{"us", "new-york"},
       "",
       "",
       {.Kind = "city", .Raw = "us new_york", .Country = "us", .City = "new_york"},
       nullptr},
      {{"us"}, "", "New York", {.Kind = "city", .Raw = "us new_york", .Country = "us", .City = "new_york"}, nullptr},
      {{}, "", "new_york", {}, "city target requires exactly one country argument"},
      {{"us", "de"}, "", "paris", {}, "city target requires exactly one country argument"},
      {{"us"},
       "Streaming",
       "new_york",
       {.Kind = "group", .Raw = "streaming us", .Country = "us", .Group = "streaming"},
       nullptr},
      {{}, "streaming", "", {.Kind = "group", .Raw = "streaming", .Group = "streaming"}, nullptr},
      {{"us", "de"}, "streaming", "", {}, "group target accepts at most one country argument: us de"},
      {{"US", "New", "York"}, "", "", {}, "too many connect target arguments: US New York"},
      {{"  ", "us"}, "", "", {.Kind = "country", .Raw = "us", .Country = "us"}, nullptr},
      {{" ", " "}, "", "", {.Kind = "recommended", .Recommended = true}, nullptr},
      {{"us"}, "  ", "", {.Kind = "country", .Raw = "us", .Country = "us"}, nullptr},
  };
  for (const Case& c : cases) {
    std::string label = fmt::format("args={} group={} city={}", fmt::join(c.args, "|"), c.group, c.city);
    base::Result<Target> got = ParseConnectTarget(c.args, c.group, c.city);
    if (c.error != nullptr) {
      EXPECT_THAT(got, HasError(c.error)) << label;
      // A refused case has no target to compare; its `want` is a placeholder.
      continue;
    }
    ASSERT_THAT(got, IsOk()) << label;
    EXPECT_EQ(*got, c.want) << label << " got kind=" << got->Kind << " raw=" << got->Raw;
  }
}

TEST(Selection, GroupTargetTakesAtMostOneCountry) {
  EXPECT_THAT(parseGroupTarget({"us", "de", "fr"}, "p2p"),
              HasError("group target accepts at most one country argument: us de fr"));
  // Raw puts the group before the country, "p2p de", whatever the order on the command line.
  base::Result<Target> one = parseGroupTarget({"de"}, "p2p");
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(*one, (Target{.Kind = "group", .Raw = "p2p de", .Country = "de", .Group = "p2p"}));
}

}  // namespace
}  // namespace talvoro::selection
