// Server list messages: the request body and the reply parsers. Kept apart
// from the call so that the fuzz target builds them alone.
#include "auth/allot.h"
#include "auth/proto.h"

namespace talvoro::auth {

using base::Error;
using base::Result;

// An empty section gives an empty body. Callers pass the normalized name, as nothing is checked
// here.
std::string encodeGetClusterRegionsRequest(std::string_view section) {
  std::string out;
  if (!section.empty()) appendBytesField(out, 1, section);
  return out;
}

// Starts from an address with an empty IP and zero ports and overwrites what the message carries.
// A missing field therefore keeps its default, and the last of several repeats counts.
Result<AllotedAddress> parseAllotedAddress(std::string_view data) {
  // The whole message is split before any field is looked at, so a broken tail refuses it even
  // after good fields. The bytes 0x12 0x09 'x' claim 9 bytes where 1 is left and fail here, not as
  // an invalid TCP port.
  TRY_ASSIGN(std::vector<protoField> fields, parseProtoFields(data));
  AllotedAddress a;
  for (protoField& f : fields) {
    switch (f.Number) {
      case 1:
        // The wire type is checked before the value is read, because text arrives in Value and
        // numbers in Varint. TRY leaves the parser with the given message on a mismatch.
        TRY(expectWire(f, kWireBytes, "server list address has invalid ip"));
        a.IP = std::move(f.Value);
        break;
      case 2:
        TRY(expectWire(f, kWireVarint, "server list address has invalid tcp port"));
        // Keeps the low 32 bits as a signed number: 0x100000050 becomes 0x50 and the ten-byte -1
        // stays -1. Neither is an error.
        a.TCPPort = protoInt32(f.Varint);
        break;
      case 3:
        TRY(expectWire(f, kWireVarint, "server list address has invalid udp port"));
        a.UDPPort = protoInt32(f.Varint);
        break;
      case 4:
        TRY(expectWire(f, kWireVarint, "server list address has invalid udp min port"));
        a.UDPMinPort = protoInt32(f.Varint);
        break;
      case 5:
        TRY(expectWire(f, kWireVarint, "server list address has invalid udp max port"));
        a.UDPMaxPort = protoInt32(f.Varint);
        break;
      case 6:
        TRY(expectWire(f, kWireVarint, "server list address has invalid h2 min port"));
        a.H2MinPort = protoInt32(f.Varint);
        break;
      case 7:
        TRY(expectWire(f, kWireVarint, "server list address has invalid h2 max port"));
        a.H2MaxPort = protoInt32(f.Varint);
        break;
      case 8:
        TRY(expectWire(f, kWireVarint, "server list address has invalid h2 port"));
        a.H2Port = protoInt32(f.Varint);
        break;
      // Unknown numbers are skipped whatever their wire type, so a reply with added fields still
      // parses.
      default:
        break;
    }
  }
  return a;
}

// Single values are overwritten by a repeat, while the three address lists grow by one entry per
// occurrence, in message order. One bad address refuses the whole cluster.
Result<AllotedCluster> parseAllotedCluster(std::string_view data) {
  TRY_ASSIGN(std::vector<protoField> fields, parseProtoFields(data));
  AllotedCluster c;
  for (protoField& f : fields) {
    switch (f.Number) {
      case 1:
        TRY(expectWire(f, kWireBytes, "server list cluster has invalid name"));
        c.ClusterName = std::move(f.Value);
        break;
      // The braces limit the scope of the address declared inside; without them the later case
      // labels would jump past its initialization, which C++ does not allow.
      case 2: {
        TRY(expectWire(f, kWireBytes, "server list cluster has invalid address"));
        // The error is returned without naming the list, so a bad port reads the same from field
        // 2, 13 or 14.
        TRY_ASSIGN(AllotedAddress a, parseAllotedAddress(f.Value));
        c.Addresses.push_back(std::move(a));
        break;
      }
      case 3:
        TRY(expectWire(f, kWireBytes, "server list cluster has invalid choose flag"));
        c.ChooseFlag = std::move(f.Value);
        break;
      case 4:
        TRY(expectWire(f, kWireBytes, "server list cluster has invalid region"));
        c.Region = std::move(f.Value);
        break;
      case 5:
        TRY(expectWire(f, kWireVarint, "server list cluster has invalid rtt weight"));
        c.RTTWeight = protoInt32(f.Varint);
        break;
      case 6:
        TRY(expectWire(f, kWireVarint, "server list cluster has invalid disable p2p"));
        // Compares all 64 bits with zero. Going through protoInt32 first would turn 0x100000000
        // into 0 and the flag into false.
        c.DisableP2P = f.Varint != 0;
        break;
      case 7:
        TRY(expectWire(f, kWireVarint, "server list cluster has invalid freeuse"));
        c.FreeUse = f.Varint != 0;
        break;
      case 8:
        TRY(expectWire(f, kWireVarint, "server list cluster has invalid cluster id"));
        c.ClusterID = protoInt32(f.Varint);
        break;
      case 9:
        TRY(expectWire(f, kWireBytes, "server list cluster has invalid show name"));
        c.ShowName = std::move(f.Value);
        break;
      case 10:
        TRY(expectWire(f, kWireVarint, "server list cluster has invalid tunsock port"));
        c.TunSockPort = protoInt32(f.Varint);
        break;
      case 11:
        TRY(expectWire(f, kWireVarint, "server list cluster has invalid socks5 port"));
        c.Socks5Port = protoInt32(f.Varint);
        break;
      case 12:
        TRY(expectWire(f, kWireBytes, "server list cluster has invalid domain"));
        c.Domain = std::move(f.Value);
        break;
      case 13: {
        TRY(expectWire(f, kWireBytes, "server list cluster has invalid ipv6 address"));
        TRY_ASSIGN(AllotedAddress a, parseAllotedAddress(f.Value));
        // Filed by field number alone; the IP text is not checked to be an IPv6 address.
        c.IPv6Addresses.push_back(std::move(a));
        break;
      }
      case 14: {
        TRY(expectWire(f, kWireBytes, "server list cluster has invalid socks5 address"));
        TRY_ASSIGN(AllotedAddress a, parseAllotedAddress(f.Value));
        c.Socks5Addresses.push_back(std::move(a));
        break;
      }
      default:
        break;
    }
  }
  return c;
}

// The region name here and the Region of each cluster are separate values from the reply; they are
// not compared or copied to one another.
Result<ClusterRegion> parseSectionRegion(std::string_view data) {
  TRY_ASSIGN(std::vector<protoField> fields, parseProtoFields(data));
  ClusterRegion r;
  for (protoField& f : fields) {
    if (f.Number == 1) {
      TRY(expectWire(f, kWireBytes, "server list section has invalid region"));
      r.Region = std::move(f.Value);
    } else if (f.Number == 2) {
      TRY(expectWire(f, kWireBytes, "server list section has invalid cluster"));
      TRY_ASSIGN(AllotedCluster c, parseAllotedCluster(f.Value));
      r.Clusters.push_back(std::move(c));
    }
  }
  return r;
}

Result<GetClusterRegionsResponse> parseGetClusterRegionsResponse(std::string_view data) {
  TRY_ASSIGN(std::vector<protoField> fields, parseProtoFields(data));
  GetClusterRegionsResponse resp;
  // Ret starts at 0, which is also the value for success, so the number alone cannot tell a
  // missing ret from a good one.
  bool sawRet = false;
  for (const protoField& f : fields) {
    if (f.Number == 1) {
      TRY(expectWire(f, kWireVarint, "server list response has invalid ret"));
      resp.Ret = protoInt32(f.Varint);
      sawRet = true;
    } else if (f.Number == 2) {
      TRY(expectWire(f, kWireBytes, "server list response has invalid section"));
      TRY_ASSIGN(ClusterRegion r, parseSectionRegion(f.Value));
      // Regions are collected even when ret is nonzero; acting on ret is left to the caller.
      resp.Regions.push_back(std::move(r));
    }
  }
  // Checked only after the loop, since ret may follow the regions in the message.
  if (!sawRet) return Error("server list response missing ret");
  return resp;
}

}  // namespace talvoro::auth
