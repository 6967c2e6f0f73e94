// NetworkMonitor: the rtnetlink watch loop and its debounce.
#include "daemon/network_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace talvoro::daemon {

namespace {

// A flood of events is read this many datagrams at a time between polls, so
// that the context is still heard.
constexpr int kDatagramsPerRound = 256;

template <typename T>
std::optional<T> readAt(std::span<const char> data, size_t offset) {
  if (offset > data.size() || data.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  std::memcpy(&value, data.data() + offset, sizeof value);
  return value;
}

// The payload of the first attribute of `type` among `attrs`.
std::optional<std::span<const char>> findAttribute(std::span<const char> attrs, unsigned short type) {
  size_t offset = 0;
  while (auto attr = readAt<struct rtattr>(attrs, offset)) {
    if (attr->rta_len < sizeof(struct rtattr) || attr->rta_len > attrs.size() - offset) break;
    if ((attr->rta_type & NLA_TYPE_MASK) == type) {
      return attrs.subspan(offset + RTA_LENGTH(0), attr->rta_len - RTA_LENGTH(0));
    }
    offset += RTA_ALIGN(attr->rta_len);
  }
  return std::nullopt;
}

// The attributes after a message's fixed part (empty when the message is
// shorter than that).
template <typename Fixed>
std::span<const char> attributesAfter(std::span<const char> body) {
  constexpr size_t fixed = NLMSG_ALIGN(sizeof(Fixed));
  return body.size() < fixed ? std::span<const char>() : body.subspan(fixed);
}

// A message cut short is taken as a change: better one needless look at the
// default route than a missed one.
bool reportsChange(uint16_t type, std::span<const char> body) {
  switch (type) {
    case RTM_NEWADDR:
    case RTM_DELADDR:
    case RTM_DELLINK:
      return true;
    case RTM_NEWLINK:
      // Wireless extensions' notices (scan results, association) are link
      // messages carrying this attribute and nothing new about the link; a
      // real change of carrier or state comes in a message of its own.
      return body.size() < sizeof(struct ifinfomsg) ||
             !findAttribute(attributesAfter<struct ifinfomsg>(body), IFLA_WIRELESS);
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      auto route = readAt<struct rtmsg>(body, 0);
      if (!route) return true;
      // Tables past 255 are named by the attribute alone.
      uint32_t table = route->rtm_table;
      if (auto attr = findAttribute(attributesAfter<struct rtmsg>(body), RTA_TABLE)) {
        if (auto id = readAt<uint32_t>(*attr, 0)) table = *id;
      }
      return table == RT_TABLE_MAIN;
    }
    default:
      return false;
  }
}

}  // namespace

bool ReportsNetworkChange(std::span<const char> datagram) {
  size_t offset = 0;
  while (auto header = readAt<struct nlmsghdr>(datagram, offset)) {
    if (header->nlmsg_len < NLMSG_HDRLEN || header->nlmsg_len > datagram.size() - offset) break;
    if (reportsChange(header->nlmsg_type, datagram.subspan(offset + NLMSG_HDRLEN, header->nlmsg_len - NLMSG_HDRLEN))) {
      return true;
    }
    offset += NLMSG_ALIGN(header->nlmsg_len);
  }
  return false;
}

namespace {

class RoutingSocket : public NetworkEventSource {
 public:
  explicit RoutingSocket(base::UniqueFd socket) : socket_(std::move(socket)) {}
  int Fd() const override { return socket_.get(); }
  base::Result<bool> Read() override;

 private:
  base::UniqueFd socket_;
};

base::Result<bool> RoutingSocket::Read() {
  bool news = false;
  alignas(struct nlmsghdr) char buf[32768];
  for (int round = 0; round < kDatagramsPerRound; round++) {
    struct sockaddr_nl from {};
    struct iovec iov {
      buf, sizeof buf
    };
    struct msghdr msg {};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return news;
      // The socket overflowed and the kernel dropped events: something may
      // have changed, and the socket goes on with what comes next.
      if (errno == ENOBUFS) {
        news = true;
        continue;
      }
      return base::Error::Errno(errno, "recv rtnetlink");
    }
    // Only the kernel speaks on these groups; a process that could send to
    // us is ignored rather than believed.
    if (from.nl_pid != 0) continue;
    // A datagram larger than the buffer lost its end, and whatever it said.
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      news = true;
      continue;
    }
    news = news || ReportsNetworkChange(std::span<const char>(buf, static_cast<size_t>(n)));
  }
  return news;
}

}  // namespace

namespace {

base::Result<std::unique_ptr<NetworkEventSource>> openRoutingSocket(uint32_t groups) {
  base::UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket) return base::Error::Errno(errno, "socket rtnetlink");
  struct sockaddr_nl addr {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  if (::bind(socket.get(), reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
    return base::Error::Errno(errno, "bind rtnetlink");
  }
  return std::unique_ptr<NetworkEventSource>(std::make_unique<RoutingSocket>(std::move(socket)));
}

}  // namespace

base::Result<std::unique_ptr<NetworkEventSource>> defaultOpenNetworkEvents() {
  return openRoutingSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
}

base::Result<std::unique_ptr<NetworkEventSource>> defaultOpenNetworkEvents6() {
  return openRoutingSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                           RTMGRP_IPV6_ROUTE);
}

NetworkMonitor::NetworkMonitor(std::function<void()> changed, NetworkMonitorLimits limits)
    : changed_(std::move(changed)), limits_(limits) {}

NetworkMonitor::~NetworkMonitor() { Stop(); }

base::Result<void> NetworkMonitor::Start(const base::Context& ctx) {
  if (thread_.joinable()) return base::Error("network monitor already started");
  TRY_ASSIGN(std::unique_ptr<NetworkEventSource> source, openEvents());
  TRY_ASSIGN(std::unique_ptr<base::PollLoop> loop, base::PollLoop::Open());
  TRY_ASSIGN(timer_, loop->AddTimer([this] { return onQuiet(); }));
  // POLLERR too (always passed on): an overflow is reported as a socket
  // error.
  loop->Watch(source->Fd(), POLLIN, [this](short) { return onEvents(); });
  source_ = std::move(source);
  loop_ = std::move(loop);
  burstStart_.reset();
  {
    std::lock_guard lock(mu_);
    lastError_.clear();
  }
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  cancel_.emplace(std::move(cancel));
  thread_ = std::jthread([this, c = loopCtx] {
    if (auto ran = loop_->Run(c); !ran.ok()) {
      std::lock_guard lock(mu_);
      lastError_ = ran.error().message();
    }
  });
  return base::Ok();
}

void NetworkMonitor::Stop() {
  if (cancel_) (*cancel_)();
  if (thread_.joinable()) thread_.join();
  cancel_.reset();
  // Nothing reads it any more: let the kernel stop queueing events for it.
  loop_.reset();
  timer_ = nullptr;
  source_.reset();
}

uint64_t NetworkMonitor::Changes() const { return changes_.load(); }

std::string NetworkMonitor::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

// The loop runs the timer's handler before the source's: events that arrive
// with its expiry start the next burst rather than put this one off (a
// stream that never pauses would otherwise keep pushing the call back past
// the cap).
base::Result<void> NetworkMonitor::onQuiet() {
  burstStart_.reset();
  if (changed_) changed_();
  changes_++;
  return base::Ok();
}

base::Result<void> NetworkMonitor::onEvents() {
  TRY_ASSIGN(bool news, source_->Read());
  if (!news) return base::Ok();
  auto now = base::Clock::now();
  if (!burstStart_) burstStart_ = now;
  auto untilCap = std::chrono::duration_cast<std::chrono::milliseconds>(*burstStart_ + limits_.maxDelay - now);
  return timer_->Arm(std::min(limits_.debounce, untilCap));
}

}  // namespace talvoro::daemon
