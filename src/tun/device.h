// The Linux TUN device: an interface created by attaching a /dev/net/tun
// descriptor to it. The interface lives as long as that descriptor, or a copy
// of it held by a child, stays open.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace talvoro::tun {

// Longest interface name the kernel takes (IFNAMSIZ less the final zero).
inline constexpr size_t kMaxNameLen = 15;

// An open TUN device. No lock: its holder guards it.
struct Device {
  // The /dev/net/tun descriptor attached to the interface (close-on-exec,
  // so a child gets it only when it is passed explicitly).
  base::UniqueFd File;
  // The interface name the kernel assigned.
  std::string Name;

  // Closes the file; a device already closed is not an error.
  base::Result<void> Close();
  // The assigned interface name.
  std::string DeviceName() const { return Name; }
  // The open descriptor, still owned by the device; -1 once closed.
  int DeviceFile() const { return File.get(); }
};

// Creates (or attaches to) the TUN interface `name` without packet
// information headers. A name may carry a kernel pattern such as "tl%d";
// the device then holds the name the kernel chose.
base::Result<Device> Open(const std::string& name);

}  // namespace talvoro::tun
