/*
 * Passes complete readiness lines to CheckReadinessLine and compares each result with the exact
 * error text, where an empty expectation means success. The table separates ready lines, reported
 * reasons and invalid responses; the second test covers a token that shares a character with the
 * text that replaces it.
 */
#include "legacy/readiness.h"

#include <string>
#include <vector>

#include "tests/testing.h"

namespace talvoro::legacy {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;

TEST(LegacyReadiness, JudgesTheLine) {
  const std::string token = "tok-5ecr3t-0123456789";
  struct Case {
    std::string line;
    std::string want;  // empty: ready
  };
  // The match is exact to the byte: a carriage return, an extra blank or lower case makes READY
  // invalid. ERROR needs a blank after it, and its reason loses the blanks around it.
  const std::vector<Case> cases = {
      {"READY\n", ""},
      {"READY\r\n", "legacy runtime sent invalid readiness response"},
      {"ready\n", "legacy runtime sent invalid readiness response"},
      {" READY\n", "legacy runtime sent invalid readiness response"},
      {"READY \n", "legacy runtime sent invalid readiness response"},
      {"\n", "legacy runtime sent invalid readiness response"},
      {"ERROR bad credentials\n", "legacy runtime startup: bad credentials"},
      {"ERROR   bad credentials \r\n", "legacy runtime startup: bad credentials"},
      {"ERROR \n", "legacy runtime startup: "},
      {"ERROR:bad\n", "legacy runtime sent invalid readiness response"},
      {"ERRORbad\n", "legacy runtime sent invalid readiness response"},
      {"ERROR token " + token + " refused, " + token + "\n",
       "legacy runtime startup: token [redacted] refused, [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = CheckReadinessLine(c.line, token);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, HasError(c.want));
    }
  }
}

TEST(LegacyReadiness, AReplacementThatCompletesTheTokenHidesTheWholeReason) {
  // "[redacted]" followed by the rest of "]]]" would read "[redacted]]",
  // which holds the token "]]" again.
  EXPECT_THAT(CheckReadinessLine("ERROR x]]]\n", "]]"), HasError("legacy runtime startup: [redacted]"));
  // The reason x]] becomes x[redacted], which holds only one closing bracket, so the token is not
  // formed again and the x survives.
  EXPECT_THAT(CheckReadinessLine("ERROR x]]\n", "]]"), HasError("legacy runtime startup: x[redacted]"));
  // A blank token blanks out nothing.
  EXPECT_THAT(CheckReadinessLine("ERROR why\n", ""), HasError("legacy runtime startup: why"));
}

}  // namespace
}  // namespace talvoro::legacy
