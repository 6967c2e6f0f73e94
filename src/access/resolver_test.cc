/*
 * Checks that a resolve builds its request, asks the provider by the right route and refuses an
 * answer that does not belong to that request. Two fake providers, one for each route, run a
 * settable answer function, so a test can echo or falsify what the request carried. The last two
 * tests put the HTTPS provider and a loopback adapter in their place, first for one resolve and
 * then for several threads sharing one resolver.
 */
#include "access/resolver.h"

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "access/http_provider.h"
#include "access/testing/test_adapter.h"
#include "tests/testing.h"

namespace talvoro::access {
namespace {

using access::testing::kAccessSessionID;
using access::testing::kDevUUID;
using access::testing::TestAdapter;
using access::testing::TestDevice;
using access::testing::TestSession;
using base::Background;
using base::Result;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// Names no nonce, login sequence or device, and the binding check accepts it that way. A case can
// therefore add one wrong member and know that this member caused the refusal.
xray::Envelope plainEnvelope() {
  xray::Envelope envelope;
  envelope.Format = std::string(xray::kEnvelopeFormat);
  envelope.PrimaryEndpoint = "198.51.100.4:1080";
  return envelope;
}

// Offers only ResolveEnvelope, and keeps the request it was given.
struct EnvelopeOnlyProvider : EnvelopeProvider {
  // Must be set before a resolve reaches the provider, since calling an empty std::function
  // throws.
  std::function<Result<xray::Envelope>(const ResolveRequest&)> answer;
  // Mutable, like the request it guards, because ResolveEnvelope is const.
  mutable std::mutex mu;
  mutable std::optional<ResolveRequest> seen;

  Result<xray::Envelope> ResolveEnvelope(const base::Context&, const ResolveRequest& request) const override {
    {
      std::lock_guard lock(mu);
      // Recorded before the answer runs, so a request is kept even when the answer is an error.
      // The lock is released first and is not held during the answer.
      seen = request;
    }
    return answer(request);
  }
};

// Offers ResolveAccess too; the resolver must prefer it.
struct FullProvider : EnvelopeProvider, ResultProvider {
  std::function<Result<ProviderResult>(const ResolveRequest&)> answer;

  Result<xray::Envelope> ResolveEnvelope(const base::Context&, const ResolveRequest&) const override {
    // An error rather than a usable envelope, so that a resolver taking the wrong route fails the
    // cases expected to succeed.
    return base::Error("ResolveEnvelope must not be called when ResolveAccess is offered");
  }
  Result<ProviderResult> ResolveAccess(const base::Context&, const ResolveRequest& request) const override {
    return answer(request);
  }
};

TEST(ResolverTest, EnvelopeOnlyProviderGivesAResultWithTheEnvelopeAlone) {
  auto provider = std::make_shared<EnvelopeOnlyProvider>();
  provider->answer = [](const ResolveRequest& request) {
    xray::Envelope envelope = plainEnvelope();
    envelope.LoginSeqMs = request.LoginSeqMs;
    // Upper-cased on purpose: the resolve must still succeed, so an echoed nonce may differ from
    // the request's in letter case.
    envelope.RequestNonce = base::ToUpperASCII(request.RequestNonce);
    envelope.DevUUID = kDevUUID;
    return envelope;
  };
  Target target;
  target.Kind = "country";
  target.Country = "de";
  Resolver resolver{provider, PreferVLESS()};
  auto resolution = resolver.Resolve(Background(), TestSession(), target, TestDevice());
  ASSERT_THAT(resolution, IsOk());

  ASSERT_TRUE(provider->seen.has_value());
  // The test does not choose the nonce, so it compares the returned request with the one the
  // provider saw.
  EXPECT_EQ(resolution->Request.RequestNonce, provider->seen->RequestNonce);
  EXPECT_EQ(resolution->Request.Target, target);
  EXPECT_EQ(resolution->Request.Extra, PreferVLESS());
  EXPECT_EQ(resolution->ProviderRequest.Capabilities.PreferredProtocol, "vless");
  EXPECT_EQ(resolution->ProviderRequest.UserID, 42);
  EXPECT_EQ(resolution->Envelope.PrimaryEndpoint, "198.51.100.4:1080");
  // Comparing whole results shows that the user id, session id and both times stayed at their
  // defaults.
  ProviderResult onlyEnvelope;
  onlyEnvelope.Envelope = resolution->Envelope;
  EXPECT_EQ(resolution->Result, onlyEnvelope);
}

TEST(ResolverTest, DefaultExtraWhenNoneIsSet) {
  auto provider = std::make_shared<EnvelopeOnlyProvider>();
  provider->answer = [](const ResolveRequest&) { return plainEnvelope(); };
  // Both the extra and the target are left empty, so the expectations below cover the two defaults
  // together.
  auto resolution = Resolver{provider, RequestExtra{}}.Resolve(Background(), TestSession(), Target{}, TestDevice());
  ASSERT_THAT(resolution, IsOk());
  EXPECT_EQ(resolution->Request.Extra, DefaultRequestExtra());
  EXPECT_EQ(resolution->Request.Target.Kind, "recommended");
}

TEST(ResolverTest, FullProviderResultAndRefusals) {
  struct Case {
    const char* name;
    std::function<Result<ProviderResult>(const ResolveRequest&)> answer;
    const char* error;  // "" when resolved
  };
  const Case cases[] = {
      {"session handed out",
       [](const ResolveRequest&) -> Result<ProviderResult> {
         // The two times differ, 20 and 10, so that mixing them up would fail the comparisons
         // below.
         return ProviderResult{plainEnvelope(), 42, "as-1", 20, 10};
       },
       ""},
      {"uid not stated",
       [](const ResolveRequest&) -> Result<ProviderResult> {
         return ProviderResult{plainEnvelope(), 0, "", 0, 0};
       },
       ""},
      {"other uid",
       [](const ResolveRequest&) -> Result<ProviderResult> {
         return ProviderResult{plainEnvelope(), 43, "", 0, 0};
       },
       "access provider uid mismatch"},
      {"no envelope",
       [](const ResolveRequest&) -> Result<ProviderResult> {
         // The user id is the right one, leaving the absent envelope as the sole reason to refuse.
         return ProviderResult{std::nullopt, 42, "", 0, 0};
       },
       "access provider returned nil envelope"},
      {"provider error unchanged",
       [](const ResolveRequest&) -> Result<ProviderResult> { return base::Error("adapter is down"); },
       "adapter is down"},
      {"other nonce",
       [](const ResolveRequest&) -> Result<ProviderResult> {
         xray::Envelope envelope = plainEnvelope();
         // A fixed value, which cannot be an echo of the nonce made for this request.
         envelope.RequestNonce = "ffeeddccbbaa99887766554433221100";
         return ProviderResult{envelope, 42, "", 0, 0};
       },
       "access envelope request nonce mismatch"},
      {"other login sequence",
       [](const ResolveRequest& request) -> Result<ProviderResult> {
         xray::Envelope envelope = plainEnvelope();
         // Taken from the request and lowered by one, so it misses whatever sequence the request
         // carries.
         envelope.LoginSeqMs = request.LoginSeqMs - 1;
         return ProviderResult{envelope, 42, "", 0, 0};
       },
       "access envelope loginseq mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<FullProvider>();
    provider->answer = c.answer;
    auto resolution = Resolver{provider, RequestExtra{}}.Resolve(Background(), TestSession(), Target{}, TestDevice());
    if (*c.error != '\0') {
      EXPECT_THAT(resolution, HasError(c.error));
      continue;
    }
    ASSERT_THAT(resolution, IsOk());
    EXPECT_EQ(resolution->Result.Envelope, resolution->Envelope);
    // Asks the case again for the expected values. The cases that resolve ignore the request and
    // give the same members each time.
    auto again = c.answer(resolution->Request);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(resolution->Result.SessionID, again->SessionID);
    EXPECT_EQ(resolution->Result.ExpiresAtMs, again->ExpiresAtMs);
    EXPECT_EQ(resolution->Result.RefreshAfterMs, again->RefreshAfterMs);
  }
}

TEST(ResolverTest, RefusesBeforeAskingTheProvider) {
  // A default Resolver holds a null provider, which is tested before any request is built.
  EXPECT_THAT(Resolver{}.Resolve(Background(), TestSession(), Target{}, TestDevice()),
              HasError("access resolver missing provider"));

  auto provider = std::make_shared<EnvelopeOnlyProvider>();
  provider->answer = [](const ResolveRequest&) { return plainEnvelope(); };
  auth::Session session = TestSession();
  // The provider is present here, so the refusal comes from building the request.
  session.UserID = 0;
  EXPECT_THAT((Resolver{provider, RequestExtra{}}).Resolve(Background(), session, Target{}, TestDevice()),
              HasError("access resolve request missing uid"));
  // Starts from a complete extra and spoils one member. With an empty Format the resolver would
  // use the default extra instead, and "tcp" would not be seen.
  RequestExtra tcp = PreferSocks();
  tcp.PreferredProtocol = "tcp";
  EXPECT_THAT((Resolver{provider, tcp}).Resolve(Background(), TestSession(), Target{}, TestDevice()),
              HasError("access resolve request has unsupported preferred protocol"));
  // Nothing was recorded, so both refusals came before the provider was asked.
  EXPECT_FALSE(provider->seen.has_value());
}

TEST(ResolverTest, BuildRequestGivesBothRequests) {
  // Works without a provider, because building the requests does not touch it.
  auto built = Resolver{}.BuildRequest(TestSession(), Target{}, TestDevice());
  ASSERT_THAT(built, IsOk());
  // Derived from the request just built, not from a second build, whose nonce would differ.
  auto expected = BuildProviderRequest(built->Request);
  ASSERT_THAT(expected, IsOk());
  EXPECT_EQ(built->ProviderRequest, *expected);
}

// The daemon's road: a resolver over the HTTPS provider against a real
// adapter.
TEST(ResolverTest, ResolvesThroughTheHTTPSAdapter) {
  // Made before the provider, as its constructor points SSL_CERT_FILE at the test root that the
  // HTTPS client has to trust.
  TestAdapter adapter;
  auto provider = std::make_shared<HTTPEnvelopeProvider>(adapter.URL());
  auto resolution = Resolver{provider, RequestExtra{}}.Resolve(Background(), TestSession(), Target{}, TestDevice());
  ASSERT_THAT(resolution, IsOk());
  EXPECT_EQ(resolution->Result.UserID, 42);
  EXPECT_EQ(resolution->Result.SessionID, kAccessSessionID);
  // The adapter counts this time from its own clock, so no exact value can be expected.
  EXPECT_GT(resolution->Result.ExpiresAtMs, 0);
  ASSERT_TRUE(resolution->Envelope.Xray.has_value());
  EXPECT_EQ(resolution->Envelope.Xray->Server, "198.51.100.4");
  // One resolve costs one bootstrap call, with no retry or refresh behind it.
  ASSERT_EQ(adapter.Requests().size(), 1u);
  EXPECT_EQ(adapter.Requests()[0].target, "/v1/access/bootstrap");
}

// One provider serves concurrent connects: each gets its own request and
// its own envelope.
TEST(ResolverTest, ConcurrentResolvesShareOneProvider) {
  TestAdapter adapter;
  auto provider = std::make_shared<HTTPEnvelopeProvider>(adapter.URL());
  const Resolver resolver{provider, PreferSocks()};
  constexpr int kTasks = 4;
  constexpr int kEach = 3;
  // Guards the nonce set and the failure count, which the threads share.
  std::mutex mu;
  std::set<std::string> nonces;
  int failures = 0;
  {
    // A jthread joins when destroyed, so leaving this block waits for all the tasks. The checks
    // after it can then read the shared values without the lock.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto resolution = resolver.Resolve(Background(), TestSession(), Target{}, TestDevice());
          // Taken after the resolve, not before it; otherwise the calls would run one at a time
          // and test no concurrency.
          std::lock_guard lock(mu);
          if (!resolution.ok() || resolution->Result.SessionID != kAccessSessionID) {
            // Counted, not asserted: an ASSERT here would leave just the lambda and not the test.
            ++failures;
            continue;
          }
          nonces.insert(resolution->Request.RequestNonce);
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // A set drops duplicates, so 4 tasks of 3 resolves give 12 entries only if no nonce was used
  // twice.
  EXPECT_EQ(nonces.size(), static_cast<size_t>(kTasks * kEach));
  EXPECT_EQ(adapter.Requests().size(), static_cast<size_t>(kTasks * kEach));
}

}  // namespace
}  // namespace talvoro::access
