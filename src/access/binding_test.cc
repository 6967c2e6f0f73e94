/*
 * Runs the envelope checks on in-memory records and compares the outcome with success or an
 * expected error text. The first table starts each row from an empty envelope and a valid request,
 * lets the row's change alter one of them, then calls the full binding check. The second test
 * calls the device check alone, with an envelope whose login sequence and nonce belong to no
 * request. Nothing is shared between rows, so their order does not matter.
 */
#include "access/binding.h"

#include <functional>

#include "access/testing/test_adapter.h"
#include "tests/testing.h"

namespace talvoro::access {
namespace {

using access::testing::kDevUUID;
using access::testing::kInstallDevKey;
using access::testing::TestDevice;
using access::testing::TestSession;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

constexpr const char* kNonce = "00112233445566778899aabbccddeeff";

// NewResolveRequest draws a random nonce and reads the clock, so both are overwritten with fixed
// values that the rows can match or miss. If building fails, the EXPECT records it and an empty
// request is returned, since *made may not be read without a value.
ResolveRequest testRequest() {
  auto made = NewResolveRequest(TestSession(), Target{}, PreferSocks(), TestDevice());
  EXPECT_THAT(made, IsOk());
  ResolveRequest request = made.ok() ? *made : ResolveRequest{};
  request.LoginSeqMs = 1700000000123;
  request.RequestNonce = kNonce;
  return request;
}

TEST(ValidateEnvelopeBindingTest, Table) {
  struct Case {
    const char* name;
    std::function<void(xray::Envelope&, ResolveRequest&)> change;
    const char* error;  // "" when bound
  };
  // The rows for an invalid request leave the envelope empty: they expect an error although there
  // is nothing to compare, so the request is checked whatever the envelope states. The other
  // loginseq differs from the request's by one millisecond, 1700000000124 against 1700000000123.
  const Case cases[] = {
      {"nothing bound", [](xray::Envelope&, ResolveRequest&) {}, ""},
      {"everything bound",
       [](xray::Envelope& e, ResolveRequest&) {
         e.DevUUID = kDevUUID;
         e.InstallDevKey = kInstallDevKey;
         e.LoginSeqMs = 1700000000123;
         e.RequestNonce = kNonce;
       },
       ""},
      {"ids in capitals with blanks",
       [](xray::Envelope& e, ResolveRequest&) {
         // Blanks and capitals are both added here, so an exact string comparison would fail this
         // row.
         e.DevUUID = " " + base::ToUpperASCII(kDevUUID) + " ";
         e.InstallDevKey = base::ToUpperASCII(kInstallDevKey);
       },
       ""},
      {"nonce differing in letter case",
       [](xray::Envelope& e, ResolveRequest&) { e.RequestNonce = base::ToUpperASCII(kNonce); }, ""},
      {"loginseq 0 is not bound", [](xray::Envelope& e, ResolveRequest&) { e.LoginSeqMs = 0; }, ""},
      {"blank nonce is not bound", [](xray::Envelope& e, ResolveRequest&) { e.RequestNonce = "  "; }, ""},
      {"other device", [](xray::Envelope& e, ResolveRequest&) { e.DevUUID = "ffffffffffffffffffffffffffffffff"; },
       "access envelope device id mismatch"},
      {"other install key",
       [](xray::Envelope& e, ResolveRequest&) { e.InstallDevKey = "ffffffffffffffffffffffffffffffff"; },
       "access envelope install device key mismatch"},
      {"other loginseq", [](xray::Envelope& e, ResolveRequest&) { e.LoginSeqMs = 1700000000124; },
       "access envelope loginseq mismatch"},
      {"malformed nonce", [](xray::Envelope& e, ResolveRequest&) { e.RequestNonce = "abc"; },
       "access envelope request nonce is invalid"},
      {"other nonce", [](xray::Envelope& e, ResolveRequest&) { e.RequestNonce = "ffeeddccbbaa99887766554433221100"; },
       "access envelope request nonce mismatch"},
      {"request not valid", [](xray::Envelope&, ResolveRequest& r) { r.Session.UserID = 0; },
       "access resolve request missing uid"},
      {"request device not valid", [](xray::Envelope&, ResolveRequest& r) { r.Device.NetType = 0; },
       "access resolve request has invalid device info: nettype is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xray::Envelope envelope;
    ResolveRequest request = testRequest();
    c.change(envelope, request);
    if (*c.error == '\0') {
      EXPECT_THAT(ValidateEnvelopeBinding(&envelope, request), IsOk());
    } else {
      EXPECT_THAT(ValidateEnvelopeBinding(&envelope, request), HasError(c.error));
    }
  }
  EXPECT_THAT(ValidateEnvelopeBinding(nullptr, testRequest()), HasError("access envelope missing"));
}

TEST(ValidateEnvelopeDeviceBindingTest, Table) {
  xray::Envelope envelope;
  envelope.DevUUID = kDevUUID;
  envelope.InstallDevKey = kInstallDevKey;
  // Login sequence and nonce play no part here.
  envelope.LoginSeqMs = 5;
  envelope.RequestNonce = "ffeeddccbbaa99887766554433221100";
  EXPECT_THAT(ValidateEnvelopeDeviceBinding(&envelope, TestDevice()), IsOk());
  EXPECT_THAT(ValidateEnvelopeDeviceBinding(nullptr, TestDevice()), HasError("access envelope missing"));

  // The envelope still holds a well-formed key, so the expected error concerns the device's own
  // key and not a mismatch.
  device::Info bad = TestDevice();
  bad.InstallDevKey = "xyz";
  // The device's own text comes back unchanged.
  EXPECT_THAT(ValidateEnvelopeDeviceBinding(&envelope, bad),
              HasError("invalid installdevkey: must be 32 lowercase hex characters"));

  // A well-formed id that differs from the envelope's. Here the device side changes, where the
  // table above changed the envelope.
  device::Info other = TestDevice();
  other.DevUUID = "ffffffffffffffffffffffffffffffff";
  EXPECT_THAT(ValidateEnvelopeDeviceBinding(&envelope, other), HasError("access envelope device id mismatch"));
}

}  // namespace
}  // namespace talvoro::access
