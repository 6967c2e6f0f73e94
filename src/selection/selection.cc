// Connect target grammar.
#include "selection/selection.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace talvoro::selection {
namespace {

// Turns the words of a connect request, plus an optional group and city, into one Target or an
// error. ParseConnectTarget normalizes all three inputs first, then lets a group decide, then a
// city, and otherwise goes by how many words are left. The helpers keep no state.
std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// The daemon matches the server list's names in the same form.
std::string normalizeSlug(std::string_view text) { return base::Slug(text); }

// Arguments whose slug is empty are dropped, so the counts checked later cover only the words that
// remain.
std::vector<std::string> normalizeArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    std::string word = normalizeSlug(arg);
    if (!word.empty()) out.push_back(std::move(word));
  }
  return out;
}

// Two letters a-z, then at least one digit and nothing else: "us12" passes, "us" and "us1a" do
// not. Uppercase fails, so words must be normalized first.
bool isServerName(std::string_view word) {
  if (word.size() < 3) return false;
  for (size_t i = 0; i < 2; ++i) {
    if (word[i] < 'a' || word[i] > 'z') return false;
  }
  for (size_t i = 2; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
  }
  return true;
}

base::Result<Target> parseGroupTarget(const std::vector<std::string>& args, const std::string& group) {
  if (args.size() > 1) {
    return base::Errorf("group target accepts at most one country argument: {}", joinWords(args));
  }
  Target t{.Kind = Kind(kKindGroup), .Raw = group, .Group = group};
  // With group "p2p" and the word "france", Raw becomes "p2p france"; without a country it stays
  // "p2p".
  if (args.size() == 1) {
    t.Country = args[0];
    t.Raw = group + " " + args[0];
  }
  return t;
}

base::Result<Target> ParseConnectTarget(const std::vector<std::string>& args, std::string_view group,
                                        std::string_view city) {
  std::string normGroup = normalizeSlug(group);
  std::string normCity = normalizeSlug(city);
  std::vector<std::string> words = normalizeArgs(args);

  // A group takes precedence: the city is not consulted once one is set.
  if (!normGroup.empty()) return parseGroupTarget(words, normGroup);
  if (!normCity.empty()) {
    // This check also guards the words[0] reads below.
    if (words.size() != 1) return base::Error("city target requires exactly one country argument");
    return Target{.Kind = Kind(kKindCity), .Raw = words[0] + " " + normCity, .Country = words[0], .City = normCity};
  }
  switch (words.size()) {
    case 0:
      return Target{.Kind = Kind(kKindRecommended), .Recommended = true};
    case 1:
      // Must come before the country case, which accepts any word.
      if (isServerName(words[0])) return Target{.Kind = Kind(kKindServer), .Raw = words[0], .Server = words[0]};
      return Target{.Kind = Kind(kKindCountry), .Raw = words[0], .Country = words[0]};
    case 2:
      return Target{.Kind = Kind(kKindCity), .Raw = words[0] + " " + words[1], .Country = words[0], .City = words[1]};
    default:
      // The words as the user gave them, so the message shows what was typed.
      return base::Errorf("too many connect target arguments: {}", joinWords(args));
  }
}

}  // namespace talvoro::selection
