#include "daemon/liveness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "dnsproxy/testing/peers.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using dnsproxy::testing::FakeSocks;
using dnsproxy::testing::SocksScript;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

constexpr std::array<uint8_t, 4> kDNS{10, 200, 1, 1};

TEST(PathJudge, FailuresInARowMakeThePathDeadAndOneAnswerAlive) {
  struct Case {
    std::string name;
    std::vector<bool> answers;
    PathVerdict want;
    int failures;
  };
  const Case cases[] = {
      {"nothing yet", {}, PathVerdict::kUnknown, 0},
      {"one answer", {true}, PathVerdict::kAlive, 0},
      {"two failures are not enough", {false, false}, PathVerdict::kUnknown, 2},
      {"three failures", {false, false, false}, PathVerdict::kDead, 3},
      {"an answer between resets the count", {false, false, true, false, false}, PathVerdict::kAlive, 2},
      {"alive then dead", {true, false, false, false}, PathVerdict::kDead, 3},
      {"dead then one answer", {false, false, false, false, true}, PathVerdict::kAlive, 0},
  };
  for (const Case& c : cases) {
    PathJudge judge(3);
    for (bool answered : c.answers) judge.Record(answered);
    EXPECT_EQ(judge.Verdict(), c.want) << c.name;
    EXPECT_EQ(judge.Failures(), c.failures) << c.name;
  }
}

TEST(PathJudge, TellsOnlyChangesAndResetForgets) {
  PathJudge judge(2);
  EXPECT_TRUE(judge.Record(true));
  EXPECT_FALSE(judge.Record(true));
  EXPECT_FALSE(judge.Record(false));
  EXPECT_TRUE(judge.Record(false));
  EXPECT_FALSE(judge.Record(false));
  judge.Reset();
  EXPECT_EQ(judge.Verdict(), PathVerdict::kUnknown);
  EXPECT_EQ(judge.Failures(), 0);
  EXPECT_FALSE(judge.Record(false));
  EXPECT_EQ(PathJudge(0).Record(false), true) << "at least one failure makes the path dead";
}

TEST(ProbePath, AsksTheTunnelsDNSServerThroughTheSocksInbound) {
  FakeSocks socks({});
  ASSERT_NE(socks.Port(), 0);
  EXPECT_THAT(probePath(base::TimeoutOnly(base::Background(), 2s), {socks.Port(), kDNS}), IsOk());
  EXPECT_EQ(socks.Destinations(), std::vector<std::string>{"10.200.1.1:53"});
}

TEST(ProbePath, FailsWhenTheFarSideDoesNotAnswer) {
  struct Case {
    std::string name;
    SocksScript script;
    std::string error;
  };
  SocksScript refused;
  refused.rep = 5;
  SocksScript closed;
  closed.answer = [](std::string_view, const std::string&) { return std::nullopt; };
  SocksScript silent;
  silent.hold = true;
  SocksScript wrongID;
  wrongID.answer = [](std::string_view query, const std::string&) -> std::optional<std::string> {
    std::string answer = dnsproxy::testing::EchoAnswer(query);
    answer[0] = static_cast<char>(answer[0] ^ 0x55);
    return answer;
  };
  const Case cases[] = {
      {"connect refused", refused, "SOCKS5 connect failed rep=5"},
      {"closed without an answer", closed, "unexpected end of stream"},
      {"silent until the deadline", silent, "context deadline exceeded"},
      {"an answer to another question", wrongID, "invalid DNS response header"},
  };
  for (const Case& c : cases) {
    FakeSocks socks(c.script);
    ASSERT_NE(socks.Port(), 0) << c.name;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_THAT(probePath(base::TimeoutOnly(base::Background(), 300ms), {socks.Port(), kDNS}), HasError(c.error))
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << c.name << ": the probe is bounded by its context";
    socks.Release();
  }
  // Nobody listening at all.
  auto port = dnsproxy::testing::FreeTcpPort("127.0.0.1");
  ASSERT_THAT(port, IsOk());
  EXPECT_FALSE(probePath(base::TimeoutOnly(base::Background(), 300ms), {*port, kDNS}).ok());
}

// A session whose target can be taken away, recording the verdicts it is
// told.
class Subject : public LivenessSubject {
 public:
  explicit Subject(uint16_t port) : port_(port) {}
  std::optional<LivenessTarget> LivenessTargetNow() override {
    if (!up.load()) return std::nullopt;
    return LivenessTarget{port_, kDNS};
  }
  void PathVerdictChanged(PathVerdict verdict) override {
    std::lock_guard lock(mu_);
    told_.push_back(verdict);
    cv_.notify_all();
  }
  // Waits (bounded) until at least `count` verdicts were told and the last
  // is `want`.
  bool WaitTold(PathVerdict want, std::chrono::milliseconds bound, size_t count = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return told_.size() >= count && told_.back() == want; });
  }
  std::vector<PathVerdict> Told() {
    std::lock_guard lock(mu_);
    return told_;
  }
  std::atomic<bool> up{true};

 private:
  uint16_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PathVerdict> told_;
};

// A far side that answers while `answering` and closes without an answer
// otherwise.
SocksScript AnswersWhile(std::atomic<bool>& answering) {
  SocksScript script;
  script.answer = [&answering](std::string_view query, const std::string&) -> std::optional<std::string> {
    if (!answering.load()) return std::nullopt;
    return dnsproxy::testing::EchoAnswer(query);
  };
  return script;
}

LivenessLimits Fast() {
  LivenessLimits limits;
  limits.interval = 40ms;
  limits.timeout = 200ms;
  limits.failures = 3;
  return limits;
}

TEST(LivenessMonitor, APeerThatStopsAnsweringIsDeadAndAliveOnceItAnswersAgain) {
  std::atomic<bool> answering{true};
  FakeSocks socks(AnswersWhile(answering));
  ASSERT_NE(socks.Port(), 0);
  Subject subject(socks.Port());
  LivenessMonitor monitor(subject, Fast());
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());

  ASSERT_TRUE(subject.WaitTold(PathVerdict::kAlive, 5s));
  answering = false;
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(subject.WaitTold(PathVerdict::kDead, 5s));
  // Three probes apart by the interval: never sooner than two intervals.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 2 * Fast().interval);
  EXPECT_EQ(monitor.Verdict(), PathVerdict::kDead);
  EXPECT_GE(monitor.Failures(), 3);
  EXPECT_EQ(monitor.LastError(), "unexpected end of stream");

  answering = true;
  ASSERT_TRUE(subject.WaitTold(PathVerdict::kAlive, 5s));
  monitor.Stop();
  EXPECT_EQ(subject.Told(), (std::vector<PathVerdict>{PathVerdict::kAlive, PathVerdict::kDead, PathVerdict::kAlive}));
}

TEST(LivenessMonitor, ASilentPeerIsDeadWithinItsBoundsAndStopEndsAProbeUnderWay) {
  SocksScript script;
  script.hold = true;
  FakeSocks socks(script);
  ASSERT_NE(socks.Port(), 0);
  Subject subject(socks.Port());
  LivenessMonitor monitor(subject, Fast());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());
  ASSERT_TRUE(subject.WaitTold(PathVerdict::kDead, 5s));
  // Each failed probe waits out its timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3 * Fast().timeout);
  EXPECT_EQ(monitor.LastError(), "context deadline exceeded");

  // A probe is under way (held by the peer) or the loop waits for the next:
  // Stop ends either at once.
  const auto stopping = std::chrono::steady_clock::now();
  monitor.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
  socks.Release();
}

TEST(LivenessMonitor, RestartedAndNoSessionForgetWhatWasJudged) {
  std::atomic<bool> answering{false};
  FakeSocks socks(AnswersWhile(answering));
  ASSERT_NE(socks.Port(), 0);
  Subject subject(socks.Port());
  LivenessMonitor monitor(subject, Fast());
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());
  ASSERT_TRUE(subject.WaitTold(PathVerdict::kDead, 5s));
  monitor.Restarted();
  EXPECT_EQ(monitor.Verdict(), PathVerdict::kUnknown);
  EXPECT_EQ(monitor.LastError(), "");
  // The new engine is judged afresh: dead again only after as many failures.
  ASSERT_TRUE(subject.WaitTold(PathVerdict::kDead, 5s, 2));

  subject.up = false;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (monitor.Verdict() != PathVerdict::kUnknown && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(monitor.Verdict(), PathVerdict::kUnknown) << "no session, nothing judged";
  const size_t connections = socks.Connections();
  std::this_thread::sleep_for(5 * Fast().interval);
  EXPECT_EQ(socks.Connections(), connections) << "no probe without a session";
  monitor.Stop();
}

}  // namespace
}  // namespace talvoro::daemon
