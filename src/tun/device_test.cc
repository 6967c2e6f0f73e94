/*
 * Checks opening and closing a TUN device from two sides: what the returned device reports, and
 * what the kernel and /proc show for the interface and the descriptor. Tests that reach the
 * kernel's attach step begin with TALVORO_REQUIRE_SANDBOX, while the name and closed-device tests
 * do without it. Leaks are found by listing this process's /dev/net/tun descriptors before and
 * after a failed open. Nothing else in the process may open or close one in between.
 */
#include "tun/device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "tests/testing.h"

namespace talvoro::tun {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using ::testing::MatchesRegex;

// Descriptors of this process that are open on /dev/net/tun.
std::vector<int> OpenTunFds() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a link that cannot be read is passed over instead of throwing and ending
    // the test.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target == "/dev/net/tun") fds.push_back(std::stoi(entry.path().filename()));
  }
  return fds;
}

// Interface indexes start at 1, and if_nametoindex returns 0 when it finds no such name.
bool InterfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

// Names are refused before anything is opened, so these hold without root.
TEST(TunOpenTest, RefusesBadNamesBeforeOpening) {
  // The long names have 16, 40 and 18 bytes against a limit of 15. The last one holds a newline,
  // which the message must show escaped.
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"", "tun name is required"},
      {"abcdefghijklmnop", "tun name too long: \"abcdefghijklmnop\""},
      {std::string(40, 'x'), "tun name too long: \"" + std::string(40, 'x') + "\""},
      {"tun\n23456789012345", "tun name too long: \"tun\\n23456789012345\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = OpenTunFds();
    EXPECT_THAT(Open(c.name), HasError(c.error));
    EXPECT_EQ(OpenTunFds(), before);
  }
}

TEST(TunDeviceTest, CloseOfAClosedDeviceIsNotAnError) {
  // This device never held a descriptor, yet it must look the same as one that was opened and then
  // closed.
  Device dev;
  EXPECT_THAT(dev.Close(), IsOk());
  EXPECT_EQ(dev.DeviceFile(), -1);
  EXPECT_EQ(dev.DeviceName(), "");
}

TEST(PrivilegedTunOpenTest, FifteenByteNameCreatesTheInterface) {
  TALVORO_REQUIRE_SANDBOX();
  const std::string name = "talvoro-tun-015";
  // With its final zero, a name of this length fills the 16-byte ifr_name exactly.
  ASSERT_EQ(name.size(), kMaxNameLen);
  auto dev = Open(name);
  ASSERT_THAT(dev, IsOk());
  EXPECT_EQ(dev->DeviceName(), name);
  EXPECT_TRUE(InterfaceExists(name));
  // A TUN device without packet information, neither multi-queue nor
  // persistent.
  struct ifreq req {};
  ASSERT_EQ(ioctl(dev->DeviceFile(), TUNGETIFF, &req), 0);
  EXPECT_EQ(std::string(req.ifr_name), name);
  // 0x1001 is IFF_TUN (0x0001) plus IFF_NO_PI (0x1000). Comparing for equality makes any further
  // flag fail the test.
  EXPECT_EQ(req.ifr_flags, 0x1001);
  // The interface goes away with the last descriptor.
  EXPECT_THAT(dev->Close(), IsOk());
  EXPECT_EQ(dev->DeviceFile(), -1);
  EXPECT_FALSE(InterfaceExists(name));
  EXPECT_THAT(dev->Close(), IsOk());
}

TEST(PrivilegedTunOpenTest, KernelPatternYieldsTheAssignedName) {
  TALVORO_REQUIRE_SANDBOX();
  auto first = Open("tl%d");
  ASSERT_THAT(first, IsOk());
  // The first device is still open here. Were it closed, its name would be free again and the
  // kernel could give it out a second time.
  auto second = Open("tl%d");
  ASSERT_THAT(second, IsOk());
  EXPECT_THAT(first->DeviceName(), MatchesRegex("tl[0-9]+"));
  EXPECT_THAT(second->DeviceName(), MatchesRegex("tl[0-9]+"));
  EXPECT_NE(first->DeviceName(), second->DeviceName());
  EXPECT_TRUE(InterfaceExists(first->DeviceName()));
  EXPECT_TRUE(InterfaceExists(second->DeviceName()));
  // Each descriptor is attached to the interface it names.
  for (const Device* dev : {&*first, &*second}) {
    auto info = talvoro::testing::ReadFile("/proc/self/fdinfo/" + std::to_string(dev->DeviceFile()));
    EXPECT_THAT(info, ::testing::HasSubstr("iff:\t" + dev->DeviceName() + "\n"));
  }
}

TEST(PrivilegedTunOpenTest, AttachFailureClosesTheDescriptor) {
  TALVORO_REQUIRE_SANDBOX();
  // "lo" exists and is no TUN device: the kernel refuses to attach.
  auto before = OpenTunFds();
  // This failure comes after /dev/net/tun has been opened, so it is the path on which a descriptor
  // could be left behind.
  EXPECT_THAT(Open("lo"), HasErrorContaining("ioctl TUNSETIFF: "));
  EXPECT_EQ(OpenTunFds(), before);
}

TEST(PrivilegedTunOpenTest, DescriptorReachesOnlyChildrenItIsPassedTo) {
  TALVORO_REQUIRE_SANDBOX();
  auto dev = Open("talvoro-inh0");
  ASSERT_THAT(dev, IsOk());
  int flags = fcntl(dev->DeviceFile(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);

  // A plain fork and exec (system(3) closes nothing) keeps no copy.
  std::string seen = talvoro::testing::ShellOutput("for f in /proc/self/fd/*; do readlink \"$f\"; done 2>/dev/null");
  EXPECT_THAT(seen, ::testing::Not(::testing::HasSubstr("/dev/net/tun")));

  // Passed explicitly it arrives as descriptor 3, attached to the interface.
  base::SpawnOptions opts;
  opts.argv = {"sh", "-c", "readlink /proc/self/fd/3; grep iff /proc/self/fdinfo/3"};
  opts.extra_fds = {dev->DeviceFile()};
  // Error text from the shell lands in the same stream, so a failed readlink or grep shows up in
  // the comparison at the end.
  opts.combined_output = true;
  auto child = base::Spawn(opts);
  ASSERT_THAT(child, IsOk());
  base::UniqueFd out = child->TakeOutput();
  // The output is read before the wait, because a child blocked on a full pipe would never exit.
  auto text = base::ReadAtMost(out.get(), 4096, "child output");
  ASSERT_THAT(text, IsOk());
  auto state = child->Wait(base::Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_TRUE(state->Success()) << state->String();
  EXPECT_EQ(*text, "/dev/net/tun\niff:\ttalvoro-inh0\n");
}

}  // namespace
}  // namespace talvoro::tun
