// First-value framing for control connections.
#include "ipc/framing.h"

#include <string>

#include "base/socket.h"
#include "ipc/protocol.h"

namespace talvoro::ipc {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes that end a number or literal.
bool endsScalar(char c) { return isSpace(c) || std::string_view(",:[]{}\"").find(c) != std::string_view::npos; }

}  // namespace

// State lives in the members, so a value may be split between calls at any byte, even between a
// backslash and the character it escapes.
bool ValueBoundary::Feed(std::string_view piece) {
  for (char c : piece) {
    switch (state_) {
      case State::kDone:
        return true;
      case State::kBefore:
        if (isSpace(c)) break;
        if (c == '{' || c == '[') {
          state_ = State::kNested;
          depth_ = 1;
        } else if (c == '"') {
          // A top-level string borrows kNested with depth_ still 0, which is how its closing quote
          // is later told from that of a string inside an object or array.
          state_ = State::kNested;
          in_string_ = true;
        } else if (endsScalar(c)) {
          state_ = State::kDone;  // cannot start a value; the decoder says why
        } else {
          state_ = State::kScalar;
        }
        break;
      case State::kScalar:
        // A number has no closing mark, so only the byte after it ends it: "12 13" is complete
        // after 3 bytes, and "123" alone never is.
        if (endsScalar(c)) state_ = State::kDone;
        break;
      case State::kNested:
        if (in_string_) {
          if (escaped_) {
            // An escape covers exactly one character, so in "\\" the second backslash is used up
            // and the next quote closes the string.
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
            if (depth_ == 0) state_ = State::kDone;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if ((c == '}' || c == ']') && --depth_ <= 0) {
          state_ = State::kDone;
        }
        break;
    }
  }
  // Needed when the last byte of the piece completes the value, since the loop then has no further
  // byte on which to return true.
  return state_ == State::kDone;
}

namespace {

base::Result<base::Json> readValue(const base::Context& ctx, int fd, size_t limit, std::string_view refuseAsTooLarge) {
  std::string text;
  ValueBoundary boundary;
  TRY_ASSIGN(base::ReadStop stop,
             base::ReadUntil(ctx, fd, limit, text, [&](std::string_view piece) { return boundary.Feed(piece); }));
  // With an empty name the cut text goes on to the decoder instead, which is the whole difference
  // between the two public readers.
  if (stop == base::ReadStop::kLimit && !refuseAsTooLarge.empty()) {
    return base::Error(fmt::format("{} exceeds {} bytes", refuseAsTooLarge, limit), base::Code::kTooLarge);
  }
  TRY_ASSIGN(base::Decoded decoded, base::DecodeFirst(text));
  return std::move(decoded.value);
}

}  // namespace

base::Result<base::Json> readJsonValue(const base::Context& ctx, int fd, size_t limit) {
  return readValue(ctx, fd, limit, "");
}

base::Result<base::Json> readBoundedJsonValue(const base::Context& ctx, int fd, size_t limit, std::string_view what) {
  return readValue(ctx, fd, limit, what);
}

base::Error envelopeTooLong() {
  return base::Error(fmt::format("envelope_json exceeds {} bytes", kMaxEnvelopeBytes), base::Code::kTooLarge);
}

}  // namespace talvoro::ipc
