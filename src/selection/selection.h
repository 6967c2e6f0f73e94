// Connect targets: what plan and connect were asked to reach (the
// recommended server, a country, a city, a server group, or one named
// server), read from the command's words and its -group and -city options.
// Purely textual: no name is checked against the server list here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvoro::selection {

// One of the kinds below.
using Kind = std::string;

inline constexpr std::string_view kKindRecommended = "recommended";
inline constexpr std::string_view kKindCountry = "country";
inline constexpr std::string_view kKindCity = "city";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindServer = "server";

// Members a kind does not use stay empty (false for Recommended).
struct Target {
  selection::Kind Kind{};
  std::string Raw{};  // the normalized words joined by single blanks
  std::string Country{};
  std::string City{};    // city kind only
  std::string Group{};   // group kind only
  std::string Server{};  // server kind only
  bool Recommended = false;

  friend bool operator==(const Target&, const Target&) = default;
};

// The target of `args` with the -group and -city option texts.
base::Result<Target> ParseConnectTarget(const std::vector<std::string>& args, std::string_view group,
                                        std::string_view city);

// ---- internal steps, declared for the package's tests ----

// Lower-cased, trimmed, "-" read as "_", inner white space runs joined by
// "_": " New York " and "new-york" both give "new_york".
std::string normalizeSlug(std::string_view text);
// normalizeSlug of each, dropping those that become empty.
std::vector<std::string> normalizeArgs(const std::vector<std::string>& args);
// A group with at most one country (both already normalized).
base::Result<Target> parseGroupTarget(const std::vector<std::string>& args, const std::string& group);
// Two letters a-z followed by one or more digits, nothing else.
bool isServerName(std::string_view word);

}  // namespace talvoro::selection
