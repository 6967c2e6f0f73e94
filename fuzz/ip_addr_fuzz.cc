// Fuzz target for the readers of `ip -4 addr` output, JSON and text, that
// give a device's networks (the LAN allowances): no input may crash them,
// every network they accept is an IPv4 address with a prefix length of at
// most 32, and the networks accepted, printed again in either form as `ip`
// prints them, read back to the same list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/net.h"
#include "fuzz_files.h"
#include "netops/discovery.h"

using namespace talvoro;
using fuzz::check;

namespace {

std::string asJSON(const std::vector<base::IPPrefix>& networks) {
  base::Json infos = base::Json::array();
  for (const base::IPPrefix& p : networks) {
    base::Json info = base::Json::object();
    info["family"] = "inet";
    info["local"] = p.Addr().String();
    info["prefixlen"] = p.Bits();
    info["scope"] = "global";
    infos.push_back(info);
  }
  base::Json link = base::Json::object();
  link["ifindex"] = 3;
  link["ifname"] = "eth0";
  link["addr_info"] = infos;
  base::Json doc = base::Json::array();
  doc.push_back(link);
  return base::Encode(doc);
}

std::string asText(const std::vector<base::IPPrefix>& networks) {
  std::string out = "3: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default\n";
  for (const base::IPPrefix& p : networks) {
    out += "    inet " + p.Addr().String() + "/" + std::to_string(p.Bits()) + " scope global eth0\n";
    out += "       valid_lft forever preferred_lft forever\n";
  }
  return out;
}

void checkNetworks(const base::Result<std::vector<base::IPPrefix>>& networks) {
  if (!networks.ok()) return;
  for (const base::IPPrefix& p : *networks) check(p.Addr().Is4() && p.Bits() >= 0 && p.Bits() <= 32);
  auto json = netops::ParseDeviceNetworksJSON(asJSON(*networks));
  check(json.ok() && *json == *networks);
  auto text = netops::ParseDeviceNetworksText(asText(*networks));
  check(text.ok() && *text == *networks);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  checkNetworks(netops::ParseDeviceNetworksJSON(output));
  checkNetworks(netops::ParseDeviceNetworksText(output));
  return 0;
}
