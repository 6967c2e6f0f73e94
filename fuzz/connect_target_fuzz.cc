// Fuzz target for the connect target grammar. The input's lines are the
// -group text, the -city text and then one command word per line. Every
// member a kind does not use stays empty, and a target read again from its
// own normalized words and options is the same target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_files.h"
#include "selection/selection.h"

using namespace talvoro;
using fuzz::check;
using selection::Target;

namespace {

// Splits at each newline and keeps empty pieces, so the result holds at least one element and the
// entry point may read parts[0] unchecked: an empty input gives {""}, and "a\n" gives {"a", ""}.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

// Parses the given words and options afresh and compares the whole target, so a rejection fails
// the run just as a difference does.
void checkSame(const Target& t, const std::vector<std::string>& args, std::string_view group, std::string_view city) {
  auto again = selection::ParseConnectTarget(args, group, city);
  check(again.ok() && *again == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = lines(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string group = parts[0];
  std::string city = parts.size() > 1 ? parts[1] : "";
  // With fewer than three lines the offset is the size itself, which leaves args empty; a fixed 2
  // would step past the end of a one-line input. "g\nc\nx" gives {"x"}.
  std::vector<std::string> args(parts.begin() + (parts.size() > 2 ? 2 : parts.size()), parts.end());

  auto target = selection::ParseConnectTarget(args, group, city);
  if (!target.ok()) return 0;
  const Target& t = *target;
  check(t.Recommended == (t.Kind == selection::kKindRecommended));
  // Stored words must be fixed points of normalizeSlug, empty ones included, or the re-reads below
  // could change them.
  for (const std::string* word : {&t.Country, &t.City, &t.Group, &t.Server}) {
    check(selection::normalizeSlug(*word) == *word);
  }
  if (t.Kind == selection::kKindRecommended) {
    check(t.Raw.empty() && t.Country.empty() && t.City.empty() && t.Group.empty() && t.Server.empty());
    checkSame(t, {}, "", "");
  } else if (t.Kind == selection::kKindServer) {
    // A lone word is a server or a country depending on isServerName, so the two branches assert
    // opposite answers.
    check(t.Raw == t.Server && selection::isServerName(t.Server));
    check(t.Country.empty() && t.City.empty() && t.Group.empty());
    checkSame(t, {t.Server}, "", "");
  } else if (t.Kind == selection::kKindCountry) {
    check(t.Raw == t.Country && !t.Country.empty() && !selection::isServerName(t.Country));
    check(t.City.empty() && t.Group.empty() && t.Server.empty());
    checkSame(t, {t.Country}, "", "");
  } else if (t.Kind == selection::kKindCity) {
    check(t.Raw == t.Country + " " + t.City && !t.Country.empty() && !t.City.empty());
    check(t.Group.empty() && t.Server.empty());
    checkSame(t, {t.Country, t.City}, "", "");
    // The city may also arrive as the option beside a lone country, and must give the same target,
    // Raw included.
    checkSame(t, {t.Country}, "", t.City);
  } else {
    check(t.Kind == selection::kKindGroup && !t.Group.empty());
    // Raw puts the group first although the country is the positional word: group "a" with country
    // "b" gives "a b".
    check(t.Raw == (t.Country.empty() ? t.Group : t.Group + " " + t.Country));
    check(t.City.empty() && t.Server.empty());
    checkSame(t, t.Country.empty() ? std::vector<std::string>{} : std::vector<std::string>{t.Country}, t.Group, "");
  }
  return 0;
}
