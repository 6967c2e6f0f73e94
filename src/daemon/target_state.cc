// The target state file: its form, its strict reading, and its safe
// loading and replacement.
#include "daemon/target_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"

namespace talvoro::daemon {

using base::Error;
using base::Json;
using base::Result;

namespace {

constexpr std::string_view kConnected = "connected";
constexpr std::string_view kDisconnected = "disconnected";
constexpr std::string_view kLabel = "target state file";

// The request as it is sent again: nothing a watch or a reply needs.
ipc::Request resumable(ipc::Request request) {
  request.Command = "connect";
  request.Since = 0;
  return request;
}

}  // namespace

std::string TargetStatePath(const std::string& stateDir) {
  return base::JoinPath(stateDir, std::string(kTargetStateFileName));
}

std::string EncodeTargetState(const TargetState& state) {
  Json j = Json::object();
  if (!state.connected) {
    j["target"] = kDisconnected;
    return base::Encode(j, {.indent = 2}) + "\n";
  }
  j["target"] = kConnected;
  j["connect"] = ipc::ToJson(resumable(state.request));
  base::SetOmitEmpty(j, "endpoint", state.endpoint);
  base::SetOmitEmpty(j, "endpoint_port", state.endpointPort);
  base::SetOmitEmpty(j, "adapter_url", state.adapterURL);
  return base::Encode(j, {.indent = 2}) + "\n";
}

Result<TargetState> ParseTargetState(std::string_view text) {
  if (text.size() > kMaxTargetStateBytes) return base::Errorf("target state exceeds {} bytes", kMaxTargetStateBytes);
  // The decoder's own messages may quote the text, which holds secrets.
  auto decoded = base::DecodeOne(text);
  if (!decoded.ok()) return Error("target state is not one JSON value");
  Json doc = std::move(*decoded);
  if (!doc.is_object()) return Error("target state is not a JSON object");
  std::string target;
  Json connect;
  TargetState state;
  base::ObjectReader r(doc, "TargetState", base::ObjectReader::Keys::kExact, true);
  r.Get("target", target)
      .Get("connect", connect)
      .Get("endpoint", state.endpoint)
      .Get("endpoint_port", state.endpointPort)
      .Get("adapter_url", state.adapterURL);
  TRY(r.Finish());
  if (target == kDisconnected) {
    if (doc.size() != 1) return Error("a disconnected target state holds nothing but the target");
    return TargetState{};
  }
  if (target != kConnected) {
    return base::Errorf("target state: target must be \"connected\" or \"disconnected\", not {}", base::Quote(target));
  }
  state.connected = true;
  if (!connect.is_object()) return Error("target state: connect must be a request object");
  TRY(ipc::FromJson(connect, state.request));
  // The request's reading ignores keys it does not know and takes values in
  // more than one form: only the very form written here is taken.
  if (state.request.Command != "connect" || ipc::ToJson(resumable(state.request)) != connect) {
    return Error("target state: connect is not a connect request as the daemon writes it");
  }
  if (state.request.EnvelopeJSON.empty() && !state.request.Access) {
    return Error("target state: connect names neither an envelope nor access credentials");
  }
  if (state.endpoint.empty()) {
    if (state.endpointPort != 0) return Error("target state: endpoint_port without an endpoint");
  } else {
    auto addr = base::ParseAddr(state.endpoint);
    if (!addr.ok()) return base::Wrap(addr.error(), "target state: endpoint");
    if (addr->String() != state.endpoint) return Error("target state: endpoint is not in its canonical form");
    if (state.endpointPort < 1 || state.endpointPort > 65535) {
      return base::Errorf("target state: invalid endpoint_port: {}", state.endpointPort);
    }
  }
  return state;
}

Result<TargetState> LoadTargetState(const std::string& path) {
  auto opened = base::OpenUserFile(path, kLabel);
  if (!opened.ok() && base::Is(opened.error(), base::Code::kNotFound)) return TargetState{};
  TRY_ASSIGN(base::UniqueFd fd, std::move(opened));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::PathErrno(errno, "fstat", path);
  // Credentials read as root come only from a file root wrote.
  if (st.st_uid != ::geteuid()) {
    return base::Errorf("{} is owned by uid {}, not {}", kLabel, st.st_uid, ::geteuid());
  }
  auto text = base::ReadAtMost(fd.get(), kMaxTargetStateBytes, kLabel);
  if (!text.ok()) return text.error();
  auto state = ParseTargetState(*text);
  if (!state.ok()) return base::Wrap(state.error(), fmt::format("{} {}", kLabel, path));
  return state;
}

Result<void> SaveTargetState(const std::string& path, const TargetState& state) {
  if (!state.connected) {
    TRY_ASSIGN(bool removed, base::RemoveIfExists(path));
    if (removed) TRY(base::SyncDir(base::DirName(path)));
    return base::Ok();
  }
  // Made here when no daemon lock has made it yet: root's alone.
  TRY(base::MkdirAll(base::DirName(path), 0700));
  return base::WriteFileAtomic(path, EncodeTargetState(state), ".target-", 0600);
}

}  // namespace talvoro::daemon
