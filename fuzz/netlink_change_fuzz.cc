// Fuzz target for the network monitor's reading of rtnetlink datagrams (link,
// address and route messages): no input may crash it or make it read past
// the datagram. Its verdict holds these properties: a datagram that
// reports a change still does with anything after it; a whole message the
// monitor ignores (a neighbour's) put in front changes nothing; an address
// message or a link's removal always reports one; a route reports one
// exactly when its table (the attribute, else the header's) is the main
// table; and a link message without the wireless attribute always does.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "daemon/network_monitor.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

namespace {

bool reports(std::string_view datagram) { return daemon::ReportsNetworkChange({datagram.data(), datagram.size()}); }

template <typename T>
void put(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string message(uint16_t type, std::string_view body) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
  header.nlmsg_type = type;
  std::string out;
  put(out, header);
  out += body;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

std::string attribute(uint16_t type, std::string_view payload) {
  rtattr attr{};
  attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(payload.size()));
  attr.rta_type = type;
  std::string out;
  put(out, attr);
  out += payload;
  out.resize(RTA_ALIGN(out.size()), '\0');
  return out;
}

// The attributes in `bytes` without IFLA_WIRELESS: each as long as its
// header says, cut at the first that does not fit.
std::string withoutWireless(std::string_view bytes) {
  std::string out;
  for (size_t at = 0; at + sizeof(rtattr) <= bytes.size();) {
    rtattr attr;
    std::memcpy(&attr, bytes.data() + at, sizeof attr);
    if (attr.rta_len < sizeof attr || attr.rta_len > bytes.size() - at) break;
    if ((attr.rta_type & NLA_TYPE_MASK) != IFLA_WIRELESS) {
      out += attribute(attr.rta_type, bytes.substr(at + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0)));
    }
    at += RTA_ALIGN(attr.rta_len);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Within one attribute's length field, so that it can be wrapped in one.
  if (size > 60000) return 0;
  // libFuzzer's copy of the input is a heap block of exactly its size, so
  // that a read past it is caught.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool verdict = reports(input);

  const std::string copy(input);
  if (verdict) check(reports(copy + copy) && reports(copy + std::string(7, '\xff')));
  check(reports(message(RTM_NEWNEIGH, input) + copy) == verdict);
  check(!reports(message(RTM_NEWNEIGH, input)) && !reports(message(RTM_GETROUTE, input)));

  for (uint16_t type : {RTM_NEWADDR, RTM_DELADDR, RTM_DELLINK}) check(reports(message(type, input)));

  // The input as a route's attributes behind a header naming `table`.
  const uint8_t table = size > 0 ? data[0] : 0;
  rtmsg route{};
  route.rtm_family = AF_INET;
  route.rtm_table = table;
  std::string header;
  put(header, route);
  header.resize(NLMSG_ALIGN(header.size()), '\0');
  for (uint16_t type : {RTM_NEWROUTE, RTM_DELROUTE}) {
    check(reports(message(type, header)) == (table == RT_TABLE_MAIN));
    uint32_t id = 0;
    if (size >= 4) std::memcpy(&id, data, sizeof id);
    check(reports(message(type, header + attribute(RTA_TABLE, {reinterpret_cast<const char*>(&id), sizeof id}))) ==
          (id == RT_TABLE_MAIN));
  }

  // The input as a link's attributes, with the wireless attribute taken out.
  ifinfomsg link{};
  std::string linkBody;
  put(linkBody, link);
  linkBody.resize(NLMSG_ALIGN(linkBody.size()), '\0');
  check(reports(message(RTM_NEWLINK, linkBody + withoutWireless(input))));
  check(!reports(message(RTM_NEWLINK, linkBody + attribute(IFLA_WIRELESS, input) + withoutWireless(input))));
  return 0;
}
