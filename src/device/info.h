// Info: the description of this device sent with every account and access
// request, with its JSON form.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace talvoro::device {

// Members in JSON key order.
struct Info {
  std::string DevUUID;        // "devuuid"
  std::string ClientVersion;  // "cliver"
  std::string OSVersion;      // "osver"
  int DevType = 0;            // "devtype"
  int NetType = 0;            // "nettype"
  std::string MMC;            // "mmc", left out when empty
  std::string MNC;            // "mnc", left out when empty
  std::string CarrierName;    // "carrierName", left out when empty
  std::string Language;       // "language", left out when empty
  std::string MachineMode;    // "machinemode"
  std::string InstallDevKey;  // "installdevkey"
  std::string IMSI;           // "imsi", left out when empty
  std::string Manufactory;    // "manufactory"
  int Timezone = 0;           // "timezone"

  friend bool operator==(const Info&, const Info&) = default;
};

base::Json ToJson(const Info& info);
// Lenient: unknown keys are ignored, missing keys and nulls leave the zero
// value, a value of the wrong type is an error.
base::Result<void> FromJson(const base::Json& json, Info& info);

}  // namespace talvoro::device
