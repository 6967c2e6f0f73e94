/*
 * Tests the server list at three levels: the section rule, the message encoder and parsers, and
 * whole calls against HTTP servers on loopback. Replies are built field by field with Msg, so a
 * test can choose the order, repetition and wire type of fields and compare the parsed structs
 * with expected values. The call tests hand such a payload to a local proxy, then look at both the
 * result and the request that the proxy received. Settings and certificate variables are replaced
 * through scoped objects, which must stay alive until the calls that depend on them are done.
 */
#include "auth/allot.h"

#include <mutex>

#include "auth/proto.h"
#include "auth/rpc.h"
#include "auth/settings.h"
#include "auth/testing/fake_proxy.h"
#include "tests/auth/https_server.h"
#include "tests/auth/tls_certs.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::auth {
namespace {

using base::Background;
using base::Result;
using talvoro::auth::testing::Bytes;
using talvoro::auth::testing::DecodeProxyRequest;
using talvoro::auth::testing::ProxyCall;
using talvoro::auth::testing::ProxyReply;
using talvoro::auth::testing::SettingsWith;
using talvoro::auth::testing::TestDevice;
using talvoro::auth::testing::TestSession;
using talvoro::auth::testing::TestTrust;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::MakeIssued;
using talvoro::testing::MakeSelfSigned;
using talvoro::testing::ReceivedRequest;
using talvoro::testing::ScopedEnv;
using talvoro::testing::ServerSpec;
using talvoro::testing::TestCert;
using talvoro::testing::TestHTTPServer;

// Small builders for the reply messages.
struct Msg {
  // Fields are appended in call order and repeats are kept, which the tests of ordering and of
  // repeated fields rely on.
  std::string data;
  // Returns the builder itself so that calls can be chained. A negative value is cast to its
  // 64-bit two's complement form before it is appended.
  Msg& v(uint64_t number, int64_t value) {
    appendVarintField(data, number, static_cast<uint64_t>(value));
    return *this;
  }
  // Serves for strings and for nested messages alike, since both are length-delimited on the wire:
  // a nested message is just the data of another Msg.
  Msg& b(uint64_t number, std::string_view value) {
    appendBytesField(data, number, value);
    return *this;
  }
};

// The seven ports all differ, so a parser that stores one in the wrong member fails the
// comparison.
AllotedAddress fullAddress() { return AllotedAddress{"198.51.100.7", 443, 8443, 20000, 20100, 30000, 30100, 9443}; }

// The wire form of fullAddress(): fields 1 to 8 follow the member order of AllotedAddress. The two
// functions must be changed together, or ParsesAWholeReply fails.
std::string fullAddressMessage() {
  return Msg()
      .b(1, "198.51.100.7")
      .v(2, 443)
      .v(3, 8443)
      .v(4, 20000)
      .v(5, 20100)
      .v(6, 30000)
      .v(7, 30100)
      .v(8, 9443)
      .data;
}

// Covers both ends of the rule: blank text takes the scoped default, and 320 bytes pass while 321
// do not. The outer newline of " eu.example.net\n" is trimmed before the character check, whereas
// a tab or space inside the name is refused.
TEST(ServerSection, NormalizesSectionNames) {
  Settings settings = BuildSettings();
  settings.defaultServerSection = "servers.example.net";
  ScopedSettings scoped(settings);
  struct Case {
    std::string in;
    std::string want;
    // Null means that the case must succeed with the text in want.
    const char* error;
  };
  for (const Case& c : {
           Case{"", "servers.example.net", nullptr},
           Case{"   ", "servers.example.net", nullptr},
           Case{" eu.example.net\n", "eu.example.net", nullptr},
           Case{"sektion-ä", "sektion-ä", nullptr},
           Case{std::string(320, 's'), std::string(320, 's'), nullptr},
           Case{std::string(321, 's'), "", "server section exceeds 320 bytes"},
           Case{"a\tb", "", "server section contains invalid characters"},
           Case{"a b", "", "server section contains invalid characters"},
           Case{"ab\x7f", "", "server section contains invalid characters"},
       }) {
    Result<std::string> got = NormalizeServerSection(c.in);
    if (c.error != nullptr) {
      EXPECT_THAT(got, HasError(c.error)) << c.in;
    } else {
      // ASSERT stops the test here, since the result is dereferenced next.
      ASSERT_THAT(got, IsOk()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
  // Reads the build's own default rather than the scoped one. It must not be empty, because
  // NormalizeServerSection returns it unchecked for blank text.
  EXPECT_FALSE(BuildSettings().defaultServerSection.empty());
}

TEST(ServerListMessages, EncodesTheRequest) {
  // 0x0a is the key of field 1 with the length-delimited type, (1 << 3) | 2; then come the length
  // 2 and the bytes of "ab".
  EXPECT_EQ(encodeGetClusterRegionsRequest("ab"), Bytes({0x0a, 0x02, 0x61, 0x62}));
  // An empty section leaves the field out altogether, so the body has no bytes, not a field of
  // length 0.
  EXPECT_EQ(encodeGetClusterRegionsRequest(""), "");
}

TEST(ServerListMessages, ParsesAWholeReply) {
  // A varint carries 7 bits per byte: nine 0xff bytes give 63 one bits and the final 0x01 gives
  // the 64th, which makes -1 as a 64-bit number.
  const std::string minusOne = Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  // Uses each known cluster field except 11, which is appended by hand below with its key 0x58,
  // (11 << 3) | 0. Field 2 comes twice with others in between, and fields 15 and 16 are unknown to
  // the parser and must be skipped.
  std::string cluster = Msg()
                            .b(1, "de-fra-1")
                            .b(2, fullAddressMessage())
                            .b(3, "auto")
                            .b(4, "DE")
                            .v(5, 70)
                            .v(6, 2)
                            .v(7, 1)
                            .v(8, 77)
                            .b(9, "Frankfurt 1")
                            .v(10, 1080)
                            .b(12, "fra.example.net")
                            .b(13, Msg().b(1, "2001:db8::7").v(2, 443).data)
                            .b(14, Msg().b(1, "198.51.100.8").v(2, 1081).data)
                            .b(2, Msg().b(1, "198.51.100.9").data)
                            .b(15, "skipped")
                            .v(16, 5)
                            .data;
  // Socks5Port as the ten-byte varint of -1.
  cluster += Bytes({0x58}) + minusOne;
  // The name comes twice, so "Europe" must replace "old name", and the clusters on either side of
  // it must both be kept.
  std::string region1 = Msg().b(1, "old name").b(2, cluster).b(1, "Europe").b(2, Msg().b(1, "de-ber-1").data).data;
  std::string region2 = Msg().b(1, "Asia").data;
  // Starts with the unknown field 3 and puts ret between the two regions, so the parser may not
  // depend on ret coming first.
  std::string reply = Msg().v(3, 9).b(2, region1).v(1, 0).b(2, region2).data;

  Result<GetClusterRegionsResponse> got = parseGetClusterRegionsResponse(reply);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Ret, 0);

  AllotedCluster want;
  want.ClusterName = "de-fra-1";
  // The second address carried only an IP, so its ports stay at 0.
  want.Addresses = {fullAddress(), AllotedAddress{"198.51.100.9", 0, 0, 0, 0, 0, 0, 0}};
  want.ChooseFlag = "auto";
  want.Region = "DE";
  want.RTTWeight = 70;
  // Sent as 2: a nonzero number other than 1 also counts as true.
  want.DisableP2P = true;
  want.FreeUse = true;
  want.ClusterID = 77;
  want.ShowName = "Frankfurt 1";
  want.TunSockPort = 1080;
  want.Socks5Port = -1;
  want.Domain = "fra.example.net";
  want.IPv6Addresses = {AllotedAddress{"2001:db8::7", 443, 0, 0, 0, 0, 0, 0}};
  want.Socks5Addresses = {AllotedAddress{"198.51.100.8", 1081, 0, 0, 0, 0, 0, 0}};
  AllotedCluster berlin;
  berlin.ClusterName = "de-ber-1";
  // "Asia" came without clusters and must still be listed, with an empty vector.
  std::vector<ClusterRegion> regions = {ClusterRegion{"Europe", {want, berlin}}, ClusterRegion{"Asia", {}}};
  EXPECT_EQ(got->Regions, regions);
}

TEST(ServerListMessages, KeepsValuesAsReceived) {
  const std::string minusOne = Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  // 0x10 is the key of field 2 as a varint, followed by the ten bytes of -1. Field 3 gets a number
  // wider than 32 bits, to show that it is cut and not refused.
  Result<AllotedAddress> a = parseAllotedAddress(Bytes({0x10}) + minusOne + Msg().v(3, 0x1'0000'0050).v(8, 0).data);
  ASSERT_THAT(a, IsOk());
  EXPECT_EQ(a->TCPPort, -1);
  EXPECT_EQ(a->UDPPort, 0x50);  // the low 32 bits
  EXPECT_EQ(a->H2Port, 0);

  // Both directions are tried: field 6 goes from 2 to 0 and field 7 from 0 to 5. A parser that
  // merely set the flag on a nonzero value would leave DisableP2P true.
  Result<AllotedCluster> c = parseAllotedCluster(Msg().v(6, 2).v(7, 0).v(6, 0).v(7, 5).data);
  ASSERT_THAT(c, IsOk());
  EXPECT_FALSE(c->DisableP2P);  // the last occurrence counts
  EXPECT_TRUE(c->FreeUse);

  // A SOCKS5 address sits between two plain ones: each list must keep its own order, and neither
  // may take entries from the other.
  Result<AllotedCluster> ordered = parseAllotedCluster(
      Msg().b(2, Msg().b(1, "a1").data).b(14, Msg().b(1, "s1").data).b(2, Msg().b(1, "a2").data).data);
  ASSERT_THAT(ordered, IsOk());
  ASSERT_EQ(ordered->Addresses.size(), 2u);
  EXPECT_EQ(ordered->Addresses[0].IP, "a1");
  EXPECT_EQ(ordered->Addresses[1].IP, "a2");
  ASSERT_EQ(ordered->Socks5Addresses.size(), 1u);
  EXPECT_EQ(ordered->Socks5Addresses[0].IP, "s1");

  Result<ClusterRegion> renamed = parseSectionRegion(Msg().b(1, "first").b(1, "second").data);
  ASSERT_THAT(renamed, IsOk());
  EXPECT_EQ(renamed->Region, "second");
}

TEST(ServerListMessages, NeedsRetAndAcceptsNoRegions) {
  EXPECT_THAT(parseGetClusterRegionsResponse(""), HasError("server list response missing ret"));
  // Valid regions do not make up for a missing ret.
  EXPECT_THAT(parseGetClusterRegionsResponse(Msg().b(2, Msg().b(1, "EU").data).data),
              HasError("server list response missing ret"));
  Result<GetClusterRegionsResponse> empty = parseGetClusterRegionsResponse(Msg().v(1, 0).data);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->Regions.empty());
  // A nonzero ret is not a parse error. The parser hands it on, and GetClusterRegions turns it
  // into one.
  Result<GetClusterRegionsResponse> failed = parseGetClusterRegionsResponse(Msg().v(1, 5).data);
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->Ret, 5);
}

// Every member with the wrong wire type refuses the whole reply with its
// own message, however deep it sits.
TEST(ServerListMessages, RefusesEveryWrongWireType) {
  // A field of `number` with the wire type its member does not have.
  auto wrong = [](uint64_t number, bool wantsVarint) {
    // A varint member gets the length-delimited "x", and a length-delimited member gets the varint
    // 1.
    return wantsVarint ? Msg().b(number, "x").data : Msg().v(number, 1).data;
  };
  // Each helper wraps a message in the next level up: an address becomes a cluster, a cluster
  // becomes a region and a region becomes a reply.
  auto inAddress = [](const std::string& address) { return Msg().b(2, address).data; };
  auto inCluster = [](const std::string& cluster) { return Msg().b(2, cluster).data; };
  // The ret of 0 rules out "missing ret" as the reason for a refusal.
  auto inRegion = [](const std::string& region) { return Msg().v(1, 0).b(2, region).data; };

  struct Member {
    uint64_t number;
    // The type that the member needs, not the one sent; wrong() sends the opposite.
    bool varint;
    const char* error;
  };
  // These tables mirror the field numbers and messages of the parsers in allot_wire.cc. A field
  // added there is covered by this test only once it has a row here.
  const std::vector<Member> address = {
      {1, false, "server list address has invalid ip"},
      {2, true, "server list address has invalid tcp port"},
      {3, true, "server list address has invalid udp port"},
      {4, true, "server list address has invalid udp min port"},
      {5, true, "server list address has invalid udp max port"},
      {6, true, "server list address has invalid h2 min port"},
      {7, true, "server list address has invalid h2 max port"},
      {8, true, "server list address has invalid h2 port"},
  };
  const std::vector<Member> cluster = {
      {1, false, "server list cluster has invalid name"},
      {2, false, "server list cluster has invalid address"},
      {3, false, "server list cluster has invalid choose flag"},
      {4, false, "server list cluster has invalid region"},
      {5, true, "server list cluster has invalid rtt weight"},
      {6, true, "server list cluster has invalid disable p2p"},
      {7, true, "server list cluster has invalid freeuse"},
      {8, true, "server list cluster has invalid cluster id"},
      {9, false, "server list cluster has invalid show name"},
      {10, true, "server list cluster has invalid tunsock port"},
      {11, true, "server list cluster has invalid socks5 port"},
      {12, false, "server list cluster has invalid domain"},
      {13, false, "server list cluster has invalid ipv6 address"},
      {14, false, "server list cluster has invalid socks5 address"},
  };
  const std::vector<Member> region = {
      {1, false, "server list section has invalid region"},
      {2, false, "server list section has invalid cluster"},
  };
  const std::vector<Member> response = {
      {1, true, "server list response has invalid ret"},
      {2, false, "server list response has invalid section"},
  };

  const std::string good = fullAddressMessage();
  for (const Member& m : address) {
    // The bad field follows a complete valid address, so the values already read must be given up
    // along with it.
    std::string bad = good + wrong(m.number, m.varint);
    EXPECT_THAT(parseAllotedAddress(bad), HasError(m.error));
    // Fields 2, 13 and 14 are the three address lists of a cluster. The error is the same for
    // each, because the address parser's message is passed up unchanged.
    for (uint64_t holder : {2, 13, 14}) {
      std::string reply = inRegion(inCluster(Msg().b(1, "c").b(holder, bad).data));
      EXPECT_THAT(parseGetClusterRegionsResponse(reply), HasError(m.error)) << holder;
    }
  }
  for (const Member& m : cluster) {
    // The valid name and address come first, so in the rows for fields 1 and 2 the bad field is a
    // repeat: each occurrence is checked, not just the first.
    std::string bad = Msg().b(1, "c").b(2, good).data + wrong(m.number, m.varint);
    EXPECT_THAT(parseAllotedCluster(bad), HasError(m.error));
    EXPECT_THAT(parseGetClusterRegionsResponse(inRegion(inCluster(bad))), HasError(m.error));
  }
  for (const Member& m : region) {
    std::string bad = Msg().b(1, "EU").data + wrong(m.number, m.varint);
    EXPECT_THAT(parseSectionRegion(bad), HasError(m.error));
    EXPECT_THAT(parseGetClusterRegionsResponse(inRegion(bad)), HasError(m.error));
  }
  for (const Member& m : response) {
    // In the row for field 1, a good ret has already been read, and the second one with the wrong
    // type still refuses the reply.
    EXPECT_THAT(parseGetClusterRegionsResponse(Msg().v(1, 0).data + wrong(m.number, m.varint)), HasError(m.error));
  }
  // A malformed nested message is refused with the reader's message.
  EXPECT_THAT(parseGetClusterRegionsResponse(inRegion(inCluster(inAddress(Bytes({0x12, 0x09, 'x'}))))),
              HasError("protobuf field length exceeds payload"));
}

// A server-list proxy on loopback that answers with the payload the test
// sets.
class ServerListCall : public ::testing::Test {
 protected:
  // The mutex and the payload are declared before server_, so they exist before its handler can
  // run and are destroyed only after the server.
  std::mutex mu_;
  std::string payload_;  // guarded by mu_
  // Answers each request alike, whatever its method. The tests that care about the request read it
  // from server_.Requests() afterwards.
  TestHTTPServer server_{[this](const ReceivedRequest&) {
    std::lock_guard lock(mu_);
    return ProxyReply(payload_);
  }};

  // Makes one call with a new client and returns its result. Section and session have working
  // defaults, so a test passes only what it is about.
  Result<std::vector<ClusterRegion>> list(std::string payload, std::string_view section = "eu.example.net",
                                          Session session = TestSession()) {
    {
      // The lock is released before the call below. The handler takes the same mutex to build its
      // answer, so holding it would block the reply.
      std::lock_guard lock(mu_);
      payload_ = std::move(payload);
    }
    AllotClient client;
    client.Endpoint = server_.URL();
    return client.GetClusterRegions(Background(), section, session, TestDevice());
  }
};

TEST_F(ServerListCall, FetchesTheRegionsOfASection) {
  std::string reply = Msg().v(1, 0).b(2, Msg().b(1, "Europe").b(2, Msg().b(1, "de-fra-1").data).data).data;
  // The section is given with spaces around it; the body check at the end shows that the trimmed
  // form is what goes out.
  Result<std::vector<ClusterRegion>> got = list(reply, " eu.example.net ");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Region, "Europe");
  ASSERT_EQ((*got)[0].Clusters.size(), 1u);
  EXPECT_EQ((*got)[0].Clusters[0].ClusterName, "de-fra-1");

  ASSERT_EQ(server_.Requests().size(), 1u);
  ProxyCall call = DecodeProxyRequest(server_.Requests()[0]);
  EXPECT_EQ(call.method, "allot.GetClusterRegions");
  // The uid and token come from TestSession(), which list() uses by default, so these two checks
  // show that the session reaches the request.
  EXPECT_EQ(call.uid, 42);
  EXPECT_EQ(call.token, testing::kSessionToken);
  EXPECT_EQ(call.body, encodeGetClusterRegionsRequest("eu.example.net"));
}

TEST_F(ServerListCall, AsksForTheDefaultSectionWhenNoneIsGiven) {
  Settings settings = BuildSettings();
  settings.defaultServerSection = "servers.example.net";
  ScopedSettings scoped(settings);
  // The section is two spaces, so the default must be filled in before the request is encoded.
  ASSERT_THAT(list(Msg().v(1, 0).data, "  "), IsOk());
  EXPECT_EQ(DecodeProxyRequest(server_.Requests().back()).body, encodeGetClusterRegionsRequest("servers.example.net"));
}

TEST_F(ServerListCall, RefusesFailedReplies) {
  // A ret of 0 with no regions is a successful, empty list.
  Result<std::vector<ClusterRegion>> empty = list(Msg().v(1, 0).data);
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());
  // The reply holds a readable region as well, but the nonzero ret decides.
  EXPECT_THAT(list(Msg().v(1, 5).b(2, Msg().b(1, "EU").data).data), HasError("server list failed ret=5"));
  EXPECT_THAT(list(Msg().b(2, Msg().b(1, "EU").data).data), HasError("server list response missing ret"));
  // Field 10 is a varint member, so the text "x" has the wrong wire type. The error from two
  // levels down must reach the caller unchanged.
  std::string badCluster = Msg().b(1, "c").b(10, "x").data;
  EXPECT_THAT(list(Msg().v(1, 0).b(2, Msg().b(1, "EU").b(2, badCluster).data).data),
              HasError("server list cluster has invalid tunsock port"));
}

TEST_F(ServerListCall, ChecksItsInputsBeforeCalling) {
  // The empty payload would give "missing ret" if the call got as far as a reply, so the expected
  // message already points to an earlier refusal.
  EXPECT_THAT(list("", "a\tb"), HasError("server section contains invalid characters"));
  Session noUID = TestSession();
  noUID.UserID = 0;
  EXPECT_THAT(list("", "eu", noUID), HasError("authenticated HTTP RPC session missing uid"));
  // Neither of the two refused calls may have reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

// Three servers differ only in their certificate: one matches the pin, one is issued by the
// trusted root, and one has neither going for it and must be refused.
TEST(ServerListTLS, WorksWithThePinAndWithTheTrustStore) {
  TestTrust trust;
  // OpenSSL reads its default trust locations from these two variables. A file with the test root
  // and an empty directory keep the machine's own certificates out of the result.
  ScopedEnv certFile("SSL_CERT_FILE", trust.rootFile);
  ScopedEnv certDir("SSL_CERT_DIR", trust.emptyDir);
  const std::string reply = Msg().v(1, 0).b(2, Msg().b(1, "Europe").data).data;
  // Another method gets an empty payload, which the parser refuses for its missing ret, so a wrong
  // method name fails the test.
  auto answer = [&reply](const ReceivedRequest& r) {
    return DecodeProxyRequest(r).method == "allot.GetClusterRegions" ? ProxyReply(reply) : ProxyReply("");
  };
  TestCert pinned = MakeSelfSigned(ServerSpec({"pinned.invalid"}));
  TestCert trusted = MakeIssued(ServerSpec({"127.0.0.1"}), trust.root);
  // Has the right name but comes from an issuer outside the trust file, so that the issuer alone
  // is the reason for the failure.
  TestCert untrusted = MakeIssued(ServerSpec({"127.0.0.1"}), trust.stranger);
  TestHTTPServer pinnedServer(answer, &pinned);
  TestHTTPServer trustedServer(answer, &trusted);
  TestHTTPServer untrustedServer(answer, &untrusted);

  for (const TestHTTPServer* server : {&pinnedServer, &trustedServer}) {
    // Both rounds use the pin of the first certificate. The second server does not match it and
    // has to pass through the trust store.
    ScopedSettings scoped(SettingsWith({server->URL()}, pinned.SHA256Hex()));
    Result<std::vector<ClusterRegion>> got =
        AllotClient{}.GetClusterRegions(Background(), "eu", TestSession(), TestDevice());
    ASSERT_THAT(got, IsOk()) << server->URL();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].Region, "Europe");
  }
  // The settings of the loop ended with each round, so the third server needs its own.
  ScopedSettings scoped(SettingsWith({untrustedServer.URL()}, pinned.SHA256Hex()));
  EXPECT_THAT(AllotClient{}.GetClusterRegions(Background(), "eu", TestSession(), TestDevice()),
              HasErrorContaining("x509: unable to get local issuer certificate"));
  // The handshake fails before any HTTP is sent, so the session never reaches this server.
  EXPECT_TRUE(untrustedServer.Requests().empty());
}

}  // namespace
}  // namespace talvoro::auth
