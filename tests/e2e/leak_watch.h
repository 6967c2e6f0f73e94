// Watches the physical links for anything the host sends past the tunnel
// while it runs: a counter in the peer namespace of every IPv4 packet from
// the host's addresses (the topology's link and a second uplink's,
// 10.201.0.1) that is not for an endpoint's port, and a probe of the TCP
// canary every 100 ms. The canary is routed like the endpoint, so only the
// kill switch keeps it unreachable.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvoro::e2e {

class LeakWatch {
 public:
  // `endpointPorts`: the ports of the endpoint host that the tunnel's
  // transport may use besides the topology's endpoint.
  explicit LeakWatch(const std::vector<uint16_t>& endpointPorts = {});
  ~LeakWatch();
  LeakWatch(const LeakWatch&) = delete;
  LeakWatch& operator=(const LeakWatch&) = delete;

  // What got out so far ("" when nothing did).
  std::string Leaked();
  // How many packets the counters saw so far, and how many times the canary
  // answered (-1 when the counters cannot be read).
  int64_t Packets();

 private:
  bool ok_ = false;
  std::mutex mu_;
  std::string reached_;
  int64_t answered_ = 0;
  std::jthread prober_;
};

}  // namespace talvoro::e2e
