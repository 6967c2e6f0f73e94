/*
 * Checks the JSON form of Info in both directions: exact text when encoding, and tolerance for odd
 * keys but not for wrong types when decoding.
 */
#include "device/info.h"

#include "tests/testing.h"

namespace talvoro::device {
namespace {

using base::Json;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// Each member has a value other than its default, so a key that is lost on the way out or back
// breaks the comparison.
Info fullInfo() {
  return Info{.DevUUID = "0123456789abcdef0123456789abcdef",
              .ClientVersion = "0.1.3-rc.1",
              .OSVersion = "linux",
              .DevType = 23,
              .NetType = 6,
              .MMC = "262",
              .MNC = "01",
              .CarrierName = "carrier",
              .Language = "en_US",
              .MachineMode = "amd64",
              .InstallDevKey = "fedcba9876543210fedcba9876543210",
              .IMSI = "imsi-1",
              .Manufactory = "linux",
              .Timezone = 25};
}

TEST(DeviceInfo, EncodesKeysInOrderAndLeavesOutEmptyOptionalOnes) {
  EXPECT_EQ(base::Encode(ToJson(fullInfo())),
            R"({"devuuid":"0123456789abcdef0123456789abcdef","cliver":"0.1.3-rc.1","osver":"linux",)"
            R"("devtype":23,"nettype":6,"mmc":"262","mnc":"01","carrierName":"carrier","language":"en_US",)"
            R"("machinemode":"amd64","installdevkey":"fedcba9876543210fedcba9876543210","imsi":"imsi-1",)"
            R"("manufactory":"linux","timezone":25})");
  // The always-written members appear even when empty or zero.
  EXPECT_EQ(base::Encode(ToJson(Info{})),
            R"({"devuuid":"","cliver":"","osver":"","devtype":0,"nettype":0,"machinemode":"",)"
            R"("installdevkey":"","manufactory":"","timezone":0})");
}

TEST(DeviceInfo, RoundTripsAndReadsLeniently) {
  Info back;
  ASSERT_THAT(FromJson(ToJson(fullInfo()), back), IsOk());
  // ToJson and FromJson list the keys separately; a key spelled differently in one of them shows
  // up here.
  EXPECT_EQ(back, fullInfo());

  // Unknown keys are ignored, null and missing keys leave the empty value,
  // and key case matters.
  auto doc = base::DecodeOne(R"({"devuuid":"abc","DevType":23,"language":null,"timezone":-3,"extra":[1]})");
  ASSERT_THAT(doc, IsOk());
  Info partial;
  ASSERT_THAT(FromJson(*doc, partial), IsOk());
  // "DevType" does not match "devtype", so that member stays 0, while the negative timezone is
  // taken as it is.
  Info want;
  want.DevUUID = "abc";
  want.Timezone = -3;
  EXPECT_EQ(partial, want);
}

TEST(DeviceInfo, RefusesValuesOfTheWrongType) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Numbers are not rounded or wrapped: 6.5 is refused for an integer, and so is 4294967296, which
  // is 2^32 and would become 0 if cut to 32 bits. A document that is not an object is refused
  // without naming a member.
  for (const Case& c : {
           Case{R"({"devtype":"23"})", "json: cannot unmarshal string into Info.devtype of type integer"},
           Case{R"({"nettype":6.5})", "json: cannot unmarshal number into Info.nettype of type integer"},
           Case{R"({"devuuid":1})", "json: cannot unmarshal number into Info.devuuid of type string"},
           Case{R"({"timezone":4294967296})", "json: cannot unmarshal number into Info.timezone of type integer"},
           Case{R"([])", "json: cannot unmarshal array into Info"},
       }) {
    auto doc = base::DecodeOne(c.text);
    ASSERT_THAT(doc, IsOk()) << c.text;
    Info info;
    EXPECT_THAT(FromJson(*doc, info), HasError(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace talvoro::device
