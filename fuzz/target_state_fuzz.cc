// Fuzz target for the auto-connect target state file: the strict reader
// never crashes, and what it says of a file is the same whatever text its
// credentials and envelope hold (so it never quotes them); a target it
// accepts is a disconnected one with nothing else, or a connected one whose
// request is a connect with an envelope or access credentials and whose
// endpoint, when there is one, is a canonical address with a port in range;
// and the targets it accepts, written back, read back to the same target.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/net.h"
#include "daemon/target_state.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

namespace {

// Every string in `value` made another of the same length.
void replaceStrings(base::Json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    for (char& c : text) c = c == 'x' ? 'y' : 'x';
  } else if (value.is_structured()) {
    for (base::Json& item : value) replaceStrings(item);
  }
}

// The input as the encoder writes it, and beside it the same file with other
// credentials and another envelope of the same lengths; nothing when the
// input is no object with a connect request that holds any.
std::optional<std::pair<std::string, std::string>> withOtherSecrets(std::string_view text) {
  auto doc = base::DecodeOne(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  base::Json other = *doc;
  auto connect = other.find("connect");
  if (connect == other.end() || !connect->is_object()) return std::nullopt;
  bool any = false;
  for (const char* key : {"access", "envelope_json"}) {
    if (auto member = connect->find(key); member != connect->end()) {
      replaceStrings(*member);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return std::pair{base::Encode(*doc), base::Encode(other)};
}

// What the reader says of a file depends on its credentials and envelope
// only through their form, never their text: it cannot quote them.
void checkSecretsUnsaid(std::string_view text) {
  auto twins = withOtherSecrets(text);
  if (!twins) return;
  auto one = daemon::ParseTargetState(twins->first);
  auto other = daemon::ParseTargetState(twins->second);
  check(one.ok() == other.ok());
  if (!one.ok()) check(one.error().message() == other.error().message());
}

void checkAccepted(const daemon::TargetState& state) {
  if (!state.connected) {
    check(state == daemon::TargetState{});
    return;
  }
  check(state.request.Command == "connect" && state.request.Since == 0);
  check(!state.request.EnvelopeJSON.empty() || state.request.Access.has_value());
  if (state.endpoint.empty()) {
    check(state.endpointPort == 0);
  } else {
    auto addr = base::ParseAddr(state.endpoint);
    check(addr.ok() && addr->String() == state.endpoint);
    check(state.endpointPort >= 1 && state.endpointPort <= 65535);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = daemon::LoadTargetState(fuzz::writeScratch("target.json", text));
  auto direct = daemon::ParseTargetState(text);
  checkSecretsUnsaid(text);
  if (!state.ok()) {
    check(!direct.ok());
    return 0;
  }
  check(direct.ok() && *direct == *state);
  checkAccepted(*state);

  const std::string written = daemon::EncodeTargetState(*state);
  auto back = daemon::LoadTargetState(fuzz::writeScratch("target.json", written));
  check(back.ok() && *back == *state);
  check(daemon::EncodeTargetState(*back) == written);
  return 0;
}
