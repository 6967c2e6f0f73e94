// Opening the TUN device through /dev/net/tun and TUNSETIFF.
#include "tun/device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "base/files.h"
#include "base/strings.h"

namespace talvoro::tun {

using base::Error;
using base::Result;

namespace {

// A TUN device (IFF_TUN) without packet information (IFF_NO_PI): reads and
// writes carry bare IP packets. Neither multi-queue nor persistent.
constexpr short kTunFlags = IFF_TUN | IFF_NO_PI;
static_assert(kTunFlags == 0x1001);
// The kernel reads the name from the first IFNAMSIZ bytes and the flags
// right after them, whatever the word size (the whole request is 40 bytes
// on 64-bit processors and 32 on 32-bit ones).
static_assert(offsetof(struct ifreq, ifr_flags) == IFNAMSIZ);

}  // namespace

Result<void> Device::Close() {
  if (!File) return base::Ok();
  return base::CloseFd(File, "/dev/net/tun");
}

Result<Device> Open(const std::string& name) {
  if (name.empty()) return Error("tun name is required");
  if (name.size() > kMaxNameLen) return base::Errorf("tun name too long: {}", base::Quote(name));

  TRY_ASSIGN(base::UniqueFd fd, base::OpenFile("/dev/net/tun", O_RDWR));

  struct ifreq req;
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.ifr_name, name.data(), name.size());
  req.ifr_flags = kTunFlags;
  if (ioctl(fd.get(), TUNSETIFF, &req) != 0) {
    return Error::Errno(errno, "ioctl TUNSETIFF");  // fd closes on the way out
  }

  Device dev;
  dev.Name = std::string(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
  dev.File = std::move(fd);
  return dev;
}

}  // namespace talvoro::tun
