// JSON helpers: encoding options, omit-empty members, first-value decoding
// and the record reader.
#include "base/json.h"

#include <algorithm>
#include <cctype>

namespace talvoro::base {

std::string Encode(const Json& value, EncodeOptions options) {
  std::string out = value.dump(options.indent, ' ', false, Json::error_handler_t::replace);
  if (!options.escape_html) return out;
  // Outside strings JSON never contains these bytes, so a plain rewrite is exact.
  std::string escaped;
  // A guess for a few escapes: each one grows a byte to six, so "<b>" goes from 3 to 13 bytes, and
  // the string still grows if needed.
  escaped.reserve(out.size() + 16);
  for (char c : out) {
    switch (c) {
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

void SetOmitEmpty(Json& object, const char* key, const std::string& value) {
  // Skipping does not erase: a value already stored under the key stays.
  if (!value.empty()) object[key] = value;
}
void SetOmitEmpty(Json& object, const char* key, int64_t value) {
  if (value != 0) object[key] = value;
}
void SetOmitEmpty(Json& object, const char* key, bool value) {
  if (value) object[key] = true;
}
void SetOmitEmpty(Json& object, const char* key, Json value) {
  // Only null and [] count as empty here. A Json holding "", 0, false or {} is still written.
  if (value.is_null() || (value.is_array() && value.empty())) return;
  object[key] = std::move(value);
}

Json StringListOrNull(const std::vector<std::string>& values) {
  if (values.empty()) return nullptr;
  return StringList(values);
}

Json StringList(const std::vector<std::string>& values) {
  // Starts as an array, since a default Json is null and an empty list would otherwise be written
  // as null.
  Json list = Json::array();
  for (const auto& v : values) list.push_back(v);
  return list;
}

namespace {

// Exactly the white space JSON allows, independent of the locale, unlike std::isspace.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Differs from npos, and no real offset can reach it.
constexpr size_t kTooDeep = std::string_view::npos - 1;

// Offset just past the first value starting at `i`, npos when the input ends
// first, or kTooDeep when it nests deeper than kMaxJsonDepth. Only finds the
// boundary; the parser checks the syntax.
size_t ScanValueEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  char first = text[i];
  if (first == '"' || first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          // At depth 0 the string is itself the value; inside a container, scanning goes on.
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        // Counts before comparing, so level 1000 is accepted and level 1001 refused.
        if (++depth > kMaxJsonDepth) return kTooDeep;
      } else if (c == '}' || c == ']') {
        // Bracket kinds are not matched: "[}" counts as a whole value here and the parser rejects
        // it.
        if (--depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // Numbers and literals end at white space or a delimiter: "12,3" gives 2. A leading delimiter
  // gives i unchanged, leaving the parser nothing but white space to fail on.
  while (i < text.size() && !IsSpace(text[i]) && std::string_view(",]}[{\":").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

std::string ParserMessage(const std::exception& e) {
  std::string_view what = e.what();
  // Drop nlohmann's "[json.exception.parse_error.101] " tag.
  if (!what.empty() && what.front() == '[') {
    // Text without such a tag, as from other exceptions, is kept whole.
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return "json: " + std::string(what);
}

}  // namespace

bool OnlyWhitespaceAfter(std::string_view text, size_t offset) {
  for (size_t i = offset; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return false;
  }
  return true;
}

Result<Decoded> DecodeFirst(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  size_t end = ScanValueEnd(text, start);
  // Checked before parsing, so a value that is too deep is never built.
  if (end == kTooDeep) return Error("json: exceeded max depth");
  // Incomplete input goes to the parser whole so that it words the error. The candidate keeps the
  // leading white space, so its size is an offset into text: for `  {"a":1} x` the end is 9.
  std::string_view candidate = end == std::string_view::npos ? text : text.substr(0, end);
  try {
    Decoded decoded;
    decoded.value = Json::parse(candidate.begin(), candidate.end());
    decoded.end = candidate.size();
    return decoded;
  } catch (const std::exception& e) {
    return Error(ParserMessage(e));
  }
}

Result<Json> DecodeOne(std::string_view text) {
  TRY_ASSIGN(Decoded decoded, DecodeFirst(text));
  if (!OnlyWhitespaceAfter(text, decoded.end)) {
    return Error("json: trailing data after top-level value");
  }
  // The move is needed because a member of a local is not moved implicitly on return.
  return std::move(decoded.value);
}

std::string_view JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads b for the full length of a. The casts
  // matter as std::tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

ObjectReader::ObjectReader(const Json& object, std::string_view what, Keys keys, bool strict)
    : object_(object), what_(what), keys_(keys), strict_(strict) {
  // Only recorded here. Later Get calls find no members in a non-object, so this error stays the
  // first one for Finish.
  if (!object_.is_object() && !object_.is_null()) {
    error_ = Error(fmt::format("json: cannot unmarshal {} into {}", JsonTypeName(object_), what_));
  }
}

const Json* ObjectReader::Find(std::string_view key) {
  // Recorded even when the member is absent, because Finish treats the keys asked for as the known
  // ones. All Get calls therefore have to come before Finish.
  known_.emplace_back(key);
  if (!object_.is_object()) return nullptr;
  if (auto it = object_.find(key); it != object_.end()) return &*it;
  if (keys_ != Keys::kCaseInsensitive) return nullptr;
  const Json* found = nullptr;  // the later of several case-insensitive matches wins
  // Does not stop at the first match: for "name", {"Name":1,"NAME":2} gives 2.
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

Error ObjectReader::TypeError(const Json& value, std::string_view key, std::string_view type) const {
  return Error(fmt::format("json: cannot unmarshal {} into {}.{} of type {}", JsonTypeName(value), what_, key, type));
}

Result<void> ObjectReader::Convert(const Json& v, bool& out, std::string_view key) {
  // No coercion: 1 or "true" is an error, and out keeps its value.
  if (!v.is_boolean()) return TypeError(v, key, "bool");
  out = v.get<bool>();
  return Ok();
}

Result<void> ObjectReader::Convert(const Json& v, std::string& out, std::string_view key) {
  if (!v.is_string()) return TypeError(v, key, "string");
  out = v.get<std::string>();
  return Ok();
}

Result<void> ObjectReader::Convert(const Json& v, double& out, std::string_view key) {
  // Integers are accepted too; above 2^53 they may be rounded.
  if (!v.is_number()) return TypeError(v, key, "number");
  out = v.get<double>();
  return Ok();
}

Result<void> ObjectReader::Convert(const Json& v, Json& out, std::string_view) {
  out = v;
  return Ok();
}

Result<void> ObjectReader::Finish() const {
  // An error from the constructor or a Get call comes before the unknown-key check.
  if (error_) return *error_;
  if (!strict_ || !object_.is_object()) return Ok();
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    bool known = std::any_of(known_.begin(), known_.end(), [&](const std::string& k) {
      return k == it.key() || (keys_ == Keys::kCaseInsensitive && EqualFold(k, it.key()));
    });
    // Reports the first unknown key in the object's order; dump adds the quotes and escapes.
    if (!known) return Error(fmt::format("json: unknown field {}", Json(it.key()).dump()));
  }
  return Ok();
}

}  // namespace talvoro::base
