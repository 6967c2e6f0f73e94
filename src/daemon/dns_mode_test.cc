// How "auto" tells a resolv.conf that systemd-resolved manages from any
// other, and what it makes of a service that does not answer or a request
// that ends while asking.
#include <filesystem>

#include "daemon/server_fixture_for_test.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

namespace fs = std::filesystem;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

// Checks both halves of the "auto" decision. defaultResolvConfLinkInto runs against real links in
// a temporary tree, where an empty result means "not managed" and a path means "managed, and this
// is the target". Server::effectiveDNSMode then runs with the link lookup and the service probe
// replaced by lambdas set on the test server. Those tests check that a configured mode returns
// before the lookup, and that a failed lookup or a canceled request comes back as an error instead
// of a fallback to resolvconf.
TEST(ResolvConfLinkInto, OnlyLinksIntoTheRuntimeDirectoryCount) {
  TempDir dir;
  const std::string run = dir.Sub("run/systemd/resolve");
  fs::create_directories(run);
  fs::create_directories(dir.Sub("run/systemd/resolve-other"));
  fs::create_directories(dir.Sub("etc/resolvconf"));
  WriteFile(run + "/stub-resolv.conf", "nameserver 127.0.0.53\n");
  WriteFile(run + "/resolv.conf", "nameserver 192.0.2.53\n");
  WriteFile(dir.Sub("run/systemd/resolve-other/resolv.conf"), "nameserver 192.0.2.1\n");
  WriteFile(dir.Sub("etc/resolvconf/resolv.conf"), "nameserver 192.0.2.1\n");
  WriteFile(dir.Sub("etc/plain"), "nameserver 192.0.2.1\n");
  // The runtime directory as the caller names it may itself be a link.
  fs::create_directory_symlink("run/systemd/resolve", dir.Sub("resolve-link"));
  // Targets that exist come back through RealPath, so the expectations start from the canonical
  // directory. The row for the unwritten stub has nothing to resolve and expects the joined path
  // instead.
  const std::string real = fs::canonical(dir.path()).string();

  struct Case {
    const char* name;
    std::string linkText;  // "" for no link at the path
    std::string runtimeDir;
    std::string want;
  };
  // The three near misses guard the prefix test: "resolve-other" begins with "resolve" but goes on
  // with '-' where a '/' must stand, the directory itself has no name below it, and a plain file
  // is no link at all.
  const std::vector<Case> cases = {
      {"relative link to the stub", "../run/systemd/resolve/stub-resolv.conf", run,
       real + "/run/systemd/resolve/stub-resolv.conf"},
      {"absolute link to the uplink file", run + "/resolv.conf", run, real + "/run/systemd/resolve/resolv.conf"},
      {"stub not written yet", "../run/systemd/resolve/missing.conf", run, run + "/missing.conf"},
      {"chain of links ending inside", "plain-link", run, real + "/run/systemd/resolve/stub-resolv.conf"},
      {"runtime directory named through a link", "../run/systemd/resolve/stub-resolv.conf", dir.Sub("resolve-link"),
       real + "/run/systemd/resolve/stub-resolv.conf"},
      {"another manager's file", "resolvconf/resolv.conf", run, ""},
      {"a sibling whose name starts the same", "../run/systemd/resolve-other/resolv.conf", run, ""},
      {"the runtime directory itself", "../run/systemd/resolve", run, ""},
      {"a plain file", "", run, ""},
  };
  // Gives the chain etc/resolv.conf -> plain-link -> stub. The first hop stays in etc, so this row
  // passes only if the end of the chain is judged.
  fs::create_symlink("../run/systemd/resolve/stub-resolv.conf", dir.Sub("etc/plain-link"));
  for (const Case& c : cases) {
    const std::string path = dir.Sub("etc/resolv.conf");
    // Removes the link itself, not its target, and does nothing in the first round. Without it
    // create_symlink would fail on the name left by the previous row.
    fs::remove(path);
    if (c.linkText.empty()) {
      WriteFile(path, "nameserver 192.0.2.1\n");
    } else {
      fs::create_symlink(c.linkText, path);
    }
    auto got = defaultResolvConfLinkInto(path, c.runtimeDir);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // Absence counts as "not managed", but a path below a plain file gives ENOTDIR, which is not
  // "not found" and must stay an error.
  auto missing = defaultResolvConfLinkInto(dir.Sub("etc/none"), run);
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(*missing, "");
  EXPECT_THAT(defaultResolvConfLinkInto(dir.Sub("etc/plain/below"), run),
              HasError("lstat " + dir.Sub("etc/plain/below") + ": Not a directory"));
}

// The odd spelling " ResolveCtl " shows that the server hands the raw option to ParseDNSMode and
// returns the parsed form.
TEST(EffectiveDNSMode, ConfiguredModesAreTakenAsTheyAre) {
  for (const char* mode : {"resolvconf", " ResolveCtl ", "disabled"}) {
    fakes::TestServer t([&](Options& o) { o.DNSMode = mode; });
    auto& server = t.server;
    server->resolvConfLinkInto = [](const std::string&, const std::string&) -> base::Result<std::string> {
      ADD_FAILURE() << "a configured mode looks at nothing";
      return std::string();
    };
    auto choice = server->effectiveDNSMode(base::Background());
    ASSERT_THAT(choice, IsOk()) << mode;
    EXPECT_EQ(choice->mode, *netops::ParseDNSMode(mode));
    EXPECT_EQ(choice->reason, "");
    EXPECT_EQ(choice->describe(), choice->mode);
  }
}

TEST(EffectiveDNSMode, AutoFailsRatherThanGuess) {
  fakes::TestServer t([](Options& o) { o.DNSMode = "auto"; });
  auto& server = t.server;
  server->resolvConfLinkInto = [](const std::string& path, const std::string&) -> base::Result<std::string> {
    return base::Error::PathErrno(EACCES, "lstat", path);
  };
  EXPECT_THAT(server->effectiveDNSMode(base::Background()),
              HasError("dns_mode auto: lstat /etc/resolv.conf: Permission denied"));

  // A request that ends while the service is asked learnt nothing.
  server->resolvConfLinkInto = [](const std::string&, const std::string&) {
    // The link has to be non-empty, otherwise the mode is settled before the service is asked.
    return base::Result<std::string>("/run/systemd/resolve/stub-resolv.conf");
  };
  std::pair<base::Context, base::CancelHandle> request = base::WithCancel(base::Background());
  // Cancels the request from inside the probe and then answers false, as an interrupted probe
  // would. effectiveDNSMode has to look at the context before it reads that false as a silent
  // service.
  server->resolvedAnswers = [&request](const base::Context&) {
    request.second();
    return false;
  };
  auto choice = server->effectiveDNSMode(request.first);
  ASSERT_FALSE(choice.ok());
  EXPECT_TRUE(base::Is(choice.error(), base::Code::kCanceled)) << choice.error().message();
}

}  // namespace
}  // namespace talvoro::daemon
