// Test support for kestova: a scripted daemon on a Unix socket that records
// each request line and answers with a canned reply, the built program run
// as a process with its standard streams captured, the same commands run
// in-process, and the user's files in a temporary configuration directory.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/store.h"
#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/socket.h"
#include "cmd/kestova/cli.h"
#include "device/identity.h"
#include "tests/testing.h"

namespace talvoro::kestova::testing {

using namespace std::chrono_literals;

// A stand-in daemon: accepts connections one after another, reads each
// request up to its line feed, and then answers as told: with one reply
// for every request, or as a Script says.
class ScriptedDaemon {
 public:
  enum class Mode {
    kReply,  // writes the reply text and closes
    kHang,   // keeps the connection open without answering until destroyed
    kStop,   // (after a script) stops listening: later connections are refused
  };

  // Replies one per request in turn; after the last, `then`.
  struct Script {
    std::vector<std::string> replies;
    Mode then = Mode::kStop;
  };

  explicit ScriptedDaemon(std::string reply, Mode mode = Mode::kReply)
      : ScriptedDaemon(std::vector<std::string>{std::move(reply)}, mode, true) {}
  explicit ScriptedDaemon(Script script) : ScriptedDaemon(std::move(script.replies), script.then, false) {}
  ~ScriptedDaemon() {
    cancel_();
    thread_.join();
  }
  ScriptedDaemon(const ScriptedDaemon&) = delete;
  ScriptedDaemon& operator=(const ScriptedDaemon&) = delete;

  const std::string& path() const { return path_; }
  void SetReply(std::string reply) {
    std::lock_guard lock(mu_);
    replies_ = {std::move(reply)};
  }
  // Every request line received so far, without its line feed.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  ScriptedDaemon(std::vector<std::string> replies, Mode mode, bool repeat)
      : path_(dir_.Sub("talvorod.sock")), replies_(std::move(replies)), repeat_(repeat), mode_(mode) {
    auto listener = base::ListenUnix(path_);
    EXPECT_TRUE(listener.ok());
    if (listener.ok()) listener_ = std::move(*listener);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = std::move(cancel);
    thread_ = std::jthread([this, ctx = ctx] { serve(ctx); });
  }

  void serve(const base::Context& ctx) {
    while (true) {
      auto conn = base::Accept(ctx, listener_.get());
      if (!conn.ok()) return;
      std::string got;
      auto [connCtx, cancel] = base::WithTimeout(ctx, 10s);
      (void)base::ReadUntil(connCtx, conn->get(), 1 << 20, got,
                            [](std::string_view piece) { return piece.find('\n') != std::string_view::npos; });
      if (!got.empty() && got.back() == '\n') got.pop_back();
      std::string reply;
      Mode mode = Mode::kReply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
        size_t n = requests_.size() - 1;
        if (repeat_) {
          reply = replies_.front();
          mode = mode_;
        } else if (n < replies_.size()) {
          reply = replies_[n];
          // Stopped before the last reply goes out, so that the client's
          // next connection is refused rather than accepted and dropped.
          if (n + 1 == replies_.size() && mode_ == Mode::kStop) mode = Mode::kStop;
        } else {
          mode = mode_;
        }
      }
      if (mode == Mode::kHang) {
        (void)base::WaitDone(ctx);
        return;
      }
      if (mode == Mode::kStop) listener_.Reset();
      (void)base::WriteAll(connCtx, conn->get(), reply);
      if (mode == Mode::kStop) return;
    }
  }

  talvoro::testing::TempDir dir_;
  std::string path_;
  mutable std::mutex mu_;  // guards replies_ and requests_
  std::vector<std::string> replies_;
  const bool repeat_;  // the one reply answers every request
  std::vector<std::string> requests_;
  Mode mode_;
  base::UniqueFd listener_;
  base::CancelHandle cancel_;
  std::jthread thread_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::ostream& operator<<(std::ostream& os, const RunResult& r) {
  return os << "status=" << r.status << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err;
}

// Runs the built kestova with `args`, the test's environment less the
// KESTOVA_ switches plus `env` ("NAME=value"), and `input` on its standard
// input. A run that takes more than 30 seconds is killed and fails the test.
inline RunResult RunKestova(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                            const std::string& input = "") {
  talvoro::testing::TempDir io;
  talvoro::testing::WriteFile(io.Sub("in"), input);
  RunResult result;
  auto in = base::OpenFile(io.Sub("in"), O_RDONLY);
  auto out = base::OpenFile(io.Sub("out"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto err = base::OpenFile(io.Sub("err"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!in.ok() || !out.ok() || !err.ok()) {
    ADD_FAILURE() << "cannot open the standard stream files";
    return result;
  }
  std::vector<std::string> childEnv;
  for (const std::string& entry : base::Environ()) {
    if (!entry.starts_with("KESTOVA_")) childEnv.push_back(entry);
  }
  childEnv.insert(childEnv.end(), env.begin(), env.end());
  base::SpawnOptions options;
  options.argv = {talvoro::testing::BuildPath("src/cmd/kestova/kestova")};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = childEnv;
  options.in = base::Stdio::Fd(in->get());
  options.out = base::Stdio::Fd(out->get());
  options.err = base::Stdio::Fd(err->get());
  auto child = base::Spawn(options);
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    return result;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto exit = child->Wait(ctx);
  if (!exit.ok()) {
    (void)child->Kill();
    ADD_FAILURE() << "kestova did not finish: " << exit.error().message();
    return result;
  }
  result.status = exit->signal == 0 ? exit->exit_code : 128 + exit->signal;
  result.out = talvoro::testing::ReadFile(io.Sub("out"));
  result.err = talvoro::testing::ReadFile(io.Sub("err"));
  return result;
}

// The same commands run inside the test process, with the streams,
// environment switches and timeouts the test chooses.
struct InProcess {
  std::map<std::string, std::string> vars;
  std::chrono::milliseconds requestTimeout{10s};
  std::chrono::milliseconds rpcTimeout{20s};
  // When set, the run's Env::handOff.
  std::function<base::Error(std::span<const std::string> args)> handOff;

  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    talvoro::testing::TempDir io;
    talvoro::testing::WriteFile(io.Sub("in"), input);
    auto in = base::OpenFile(io.Sub("in"), O_RDONLY);
    EXPECT_TRUE(in.ok());
    std::ostringstream out;
    std::ostringstream err;
    Env env;
    env.stdinFd = in.ok() ? in->get() : -1;
    base::TextWriter outWriter(out);
    base::TextWriter errWriter(err);
    env.out = &outWriter;
    env.err = &errWriter;
    env.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env.requestTimeout = [this](std::string_view) { return requestTimeout; };
    env.rpcTimeout = rpcTimeout;
    env.ctx = base::Background();
    env.untilInterrupted = [&env] { return env.ctx; };
    env.handOff = handOff;
    RunResult result;
    result.status = Main(env, args);
    result.out = out.str();
    result.err = err.str();
    return result;
  }
};

// The user's configuration directory of one test, with the session and
// device files at their default places inside it.
struct UserFiles {
  talvoro::testing::TempDir dir;
  std::string sessionPath = dir.Sub("talvoro/session.json");
  std::string devicePath = dir.Sub("talvoro/device.json");

  // For RunKestova: the default paths lead here.
  std::vector<std::string> Env() const {
    return {"XDG_CONFIG_HOME=" + dir.path().string(), "HOME=" + dir.path().string()};
  }
  // For in-process runs: the global flags that name both files.
  std::vector<std::string> Flags(std::vector<std::string> rest) const {
    std::vector<std::string> args = {"-session", sessionPath, "-device", devicePath};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
  // A signed-in session, optionally with an access session.
  void SaveSession(int64_t uid, const std::string& token, const std::string& accessID = "",
                   const std::string& adapterURL = "", int64_t expiresAtMs = 0, int64_t refreshAfterMs = 0) const {
    auto saved = auth::SaveCredentialsWithEmail(sessionPath, uid, "", token);
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    if (accessID.empty()) return;
    auto withAccess =
        auth::SaveAccessSessionWithAdapterURL(sessionPath, accessID, adapterURL, expiresAtMs, refreshAfterMs, *saved);
    ASSERT_TRUE(withAccess.ok()) << withAccess.error().message();
  }
  std::string SessionText() const { return talvoro::testing::ReadFile(sessionPath); }
  // The device record a load of the device file gives now (the runtime
  // facts are the test's own, which a child run shares).
  device::Info Device() const {
    auto info = device::LoadOrCreate(devicePath, kClientVersion);
    EXPECT_TRUE(info.ok()) << info.error().message();
    return info.ok() ? *info : device::Info{};
  }
};

}  // namespace talvoro::kestova::testing
