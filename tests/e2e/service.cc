/*
 * Plays the account service for a client under test and runs that client as a child process.
 * Replies are built by hand from nested protobuf fields, and the handler picks one from the
 * decoded request: the token its sign-in reply gives out is the one the server list later demands.
 * The recorded requests are decoded afresh when a test asks for them, so the handler keeps no
 * state. A client run passes its input and output through files in the user's configuration
 * directory.
 */
#include "tests/e2e/service.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "auth/login.h"
#include "auth/proto.h"
#include "base/files.h"
#include "base/strings.h"
#include "tests/e2e/topology.h"

namespace talvoro::e2e {

namespace {

using talvoro::testing::ReceivedRequest;
using talvoro::testing::Reply;

std::string varintField(uint64_t number, int64_t value) {
  std::string out;
  auth::appendVarintField(out, number, static_cast<uint64_t>(value));
  return out;
}

std::string bytesField(uint64_t number, std::string_view value) {
  std::string out;
  auth::appendBytesField(out, number, value);
  return out;
}

// LoginByAccountReply {ret = 1, user = 2 {uid = 1, token = 2}}; a refusal
// carries only its ret.
std::string loginReply(int64_t ret) {
  // Success leaves field 1 out, so the reader has to take a missing ret as zero.
  if (ret != 0) return varintField(1, ret);
  return bytesField(2, varintField(1, kUserID) + bytesField(2, auth::testing::kSessionToken));
}

// GetClusterRegionsReply {ret = 1, regions = 2 {name = 1, clusters = 2
// {name = 1, show = 9}}}; the ret is always written, zero included.
std::string serversReply(int64_t ret) {
  if (ret != 0) return varintField(1, ret);
  std::string cluster = bytesField(1, kClusterName) + bytesField(9, kClusterShow);
  // Built from the inside out, since each enclosing field needs the finished bytes of its content
  // for the length prefix.
  return varintField(1, 0) + bytesField(2, bytesField(1, kRegion) + bytesField(2, cluster));
}

// What the service answers a wrong password or session with.
constexpr int64_t kRefused = 401;

}  // namespace

// Members initialize in declaration order: the trust root exists before it signs the leaf, and
// both before the server that uses them.
AccountProxy::AccountProxy()
    : leaf_(talvoro::testing::MakeIssued(talvoro::testing::ServerSpec({"127.0.0.1"}), trust_.root)),
      server_(std::make_unique<talvoro::testing::TestHTTPServer>(
          [this](const ReceivedRequest& request) { return answer(request); }, &leaf_)) {}

std::vector<auth::testing::ProxyCall> AccountProxy::Calls() const {
  std::vector<auth::testing::ProxyCall> calls;
  for (const ReceivedRequest& request : server_->Requests()) {
    calls.push_back(auth::testing::DecodeProxyRequest(request));
  }
  return calls;
}

Reply AccountProxy::answer(const ReceivedRequest& request) const {
  auth::testing::ProxyCall call = auth::testing::DecodeProxyRequest(request);
  // An undecodable request fails at the HTTP level with 400, unlike refusals, which travel inside
  // a proxy reply.
  if (!call.error.empty()) {
    Reply bad;
    bad.status = 400;
    bad.reason = "Bad Request";
    bad.body = "{}";
    return bad;
  }
  if (call.method.starts_with("signup.")) {
    // The whole encoded body is compared, so an extra or reordered field is refused just like a
    // wrong password.
    bool known = call.body == auth::encodeLoginByAccountRequest(kAccount, kPassword);
    return auth::testing::ProxyReply(loginReply(known ? 0 : kRefused));
  }
  if (call.method == "allot.GetClusterRegions") {
    bool signedIn = call.uid == kUserID && call.token == auth::testing::kSessionToken;
    return auth::testing::ProxyReply(serversReply(signedIn ? 0 : kRefused));
  }
  // An unknown method has no reply type to carry a ret, so the code goes to the proxy reply
  // itself.
  return auth::testing::ProxyReply("", kRefused);
}

void PointAtEndpoint(base::Json& envelope) {
  envelope["primaryEndpoint"] = fmt::format("{}:{}", kEndpointAddr, kEndpointPort);
  envelope["xray"]["server"] = kEndpointAddr;
  envelope["xray"]["port"] = kEndpointPort;
  envelope["xray"].erase("username");
  envelope["xray"].erase("password");
}

base::Result<void> SaveTestDevice(const std::string& path) {
  TRY(base::MkdirAll(base::DirName(path), 0700));
  base::Json doc = base::Json::object();
  doc["devuuid"] = auth::testing::kDevUUID;
  doc["installdevkey"] = auth::testing::kInstallDevKey;
  return base::WriteFile(path, base::Encode(doc), 0600);
}

std::ostream& operator<<(std::ostream& os, const KestovaRun& run) {
  os << "$ " << run.commandLine << "\n";
  for (const auto& [text, mark] : {std::pair{&run.out, "  "}, std::pair{&run.err, "  (stderr) "}}) {
    std::vector<std::string> lines = base::Split(*text, "\n");
    // Text ending in a newline splits into a last empty piece, which would print as a bare mark:
    // "a\n" gives "a" and "".
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    for (const std::string& line : lines) os << mark << line << "\n";
  }
  return os << "  (" << run.state.String() << ")\n";
}

base::Result<KestovaRun> KestovaUser::Run(const base::Context& ctx, const std::vector<std::string>& args,
                                          const std::string& input) const {
  std::vector<std::string> argv = {options_.program, "-socket", options_.socket};
  argv.insert(argv.end(), args.begin(), args.end());

  KestovaRun run;
  run.commandLine = "kestova";
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    // Quoting is for display only; the child gets argv directly, without a shell. An empty
    // argument is quoted too, or it would vanish from the line.
    bool plain = !arg.empty() && arg.find_first_of(" \t\"'\\$") == std::string::npos;
    run.commandLine += " " + (plain ? arg : base::Quote(arg));
  }

  // The names are fixed, so runs sharing a configuration directory must not overlap. Files also
  // let the child write freely while this side only waits, where a full pipe would block it.
  const std::string io = options_.configDir + "/kestova";
  TRY(base::WriteFile(io + ".in", input, 0600));
  TRY_ASSIGN(base::UniqueFd in, base::OpenFile(io + ".in", O_RDONLY | O_CLOEXEC));
  TRY_ASSIGN(base::UniqueFd out, base::OpenFile(io + ".out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  TRY_ASSIGN(base::UniqueFd err, base::OpenFile(io + ".err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));

  // The user's own environment, less the development switches.
  std::vector<std::string> env;
  for (const std::string& entry : base::Environ()) {
    if (!entry.starts_with("KESTOVA_")) env.push_back(entry);
  }
  for (const std::string& entry : {"XDG_CONFIG_HOME=" + options_.configDir, "HOME=" + options_.configDir,
                                   "SSL_CERT_FILE=" + options_.certFile, "SSL_CERT_DIR=" + options_.certDir}) {
    env.push_back(entry);
  }

  base::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.env = env;
  spawn.in = base::Stdio::Fd(in.get());
  spawn.out = base::Stdio::Fd(out.get());
  spawn.err = base::Stdio::Fd(err.get());
  TRY_ASSIGN(base::Process child, base::Spawn(spawn));
  auto waited = child.Wait(ctx);
  if (!waited.ok()) {
    (void)child.Kill();
    (void)child.Wait(base::Background());
    return base::Wrap(waited.error(), run.commandLine);
  }
  // A nonzero exit is a result, not an error; callers must check the state.
  run.state = *waited;
  TRY_ASSIGN(run.out, base::ReadFileAtMost(io + ".out", 1 << 20));
  TRY_ASSIGN(run.err, base::ReadFileAtMost(io + ".err", 1 << 20));
  return run;
}

}  // namespace talvoro::e2e
