// JSON form of the device description.
#include "device/info.h"

namespace talvoro::device {

using base::Json;
using base::SetOmitEmpty;

// Keys are written in the order of these assignments, and the tests compare the encoded text
// exactly, so moving a line changes the output.
Json ToJson(const Info& info) {
  Json j = Json::object();
  j["devuuid"] = info.DevUUID;
  j["cliver"] = info.ClientVersion;
  j["osver"] = info.OSVersion;
  j["devtype"] = info.DevType;
  j["nettype"] = info.NetType;
  SetOmitEmpty(j, "mmc", info.MMC);
  SetOmitEmpty(j, "mnc", info.MNC);
  SetOmitEmpty(j, "carrierName", info.CarrierName);
  SetOmitEmpty(j, "language", info.Language);
  j["machinemode"] = info.MachineMode;
  j["installdevkey"] = info.InstallDevKey;
  SetOmitEmpty(j, "imsi", info.IMSI);
  j["manufactory"] = info.Manufactory;
  j["timezone"] = info.Timezone;
  return j;
}

base::Result<void> FromJson(const Json& json, Info& info) {
  // The name given here appears in messages, as in "cannot unmarshal number into Info.devuuid of
  // type string".
  base::ObjectReader r(json, "Info");
  r.Get("devuuid", info.DevUUID)
      .Get("cliver", info.ClientVersion)
      .Get("osver", info.OSVersion)
      .Get("devtype", info.DevType)
      .Get("nettype", info.NetType)
      .Get("mmc", info.MMC)
      .Get("mnc", info.MNC)
      .Get("carrierName", info.CarrierName)
      .Get("language", info.Language)
      .Get("machinemode", info.MachineMode)
      .Get("installdevkey", info.InstallDevKey)
      .Get("imsi", info.IMSI)
      .Get("manufactory", info.Manufactory)
      .Get("timezone", info.Timezone);
  // The chained Get calls give the caller no result of their own; a value of the wrong type is
  // reported here.
  return r.Finish();
}

}  // namespace talvoro::device
