// What the server and the client share about a control connection: reading
// one JSON value (the peer does not close its side after sending, so reading
// stops as soon as the first value is whole) and the envelope size rule.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace talvoro::ipc {

// Follows a JSON text piece by piece and tells when its first value has
// ended. It only tracks nesting, strings and escapes; the decoder judges the
// syntax afterwards. Each byte is looked at once.
class ValueBoundary {
 public:
  // Shown the text in order; true once the first value is complete.
  bool Feed(std::string_view piece);

 private:
  enum class State { kBefore, kScalar, kNested, kDone };
  State state_ = State::kBefore;
  int depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
};

// Reads from `fd` until the first JSON value is complete, the peer closes its
// side, or `limit` bytes have arrived, and decodes that value (anything read
// after it is dropped). A read error is returned as is; a value cut short
// fails to decode.
base::Result<base::Json> readJsonValue(const base::Context& ctx, int fd, size_t limit);

// readJsonValue for a reader that refuses longer values: when `limit` bytes
// arrive before the first value is whole, fails with a kTooLarge error
// "<what> exceeds <limit> bytes" instead of handing a cut value to the
// decoder.
base::Result<base::Json> readBoundedJsonValue(const base::Context& ctx, int fd, size_t limit, std::string_view what);

// "envelope_json exceeds 262144 bytes"
base::Error envelopeTooLong();

}  // namespace talvoro::ipc
