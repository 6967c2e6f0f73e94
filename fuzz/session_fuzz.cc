// Fuzz target for the user's session file reader: whatever it accepts has
// a valid token and uid, and, written back as a session file, reads back
// to the same session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/store.h"
#include "base/json.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = fuzz::writeScratch("session.json", std::string_view(reinterpret_cast<const char*>(data), size));
  auto session = auth::Load(path);
  if (!session.ok()) return 0;
  check(session->UserID >= 0);
  auto token = auth::NormalizeToken(session->Token);
  check(token.ok() && *token == session->Token);

  std::string text = base::Encode(auth::ToJson(*session), {.indent = 2, .escape_html = false});
  auto back = auth::Load(fuzz::writeScratch("session.json", text));
  check(back.ok() && *back == *session);
  return 0;
}
