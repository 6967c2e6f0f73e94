// A small stand-in of the service for driving the client program end to
// end: the account RPC proxy on loopback over TLS (sign-in and the server
// list), the access adapter's envelopes pointed at the topology's endpoint,
// the user's device file, and kestova run as a user runs it, with its own
// configuration directory and trust store.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "auth/testing/fake_proxy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/auth/https_server.h"
#include "tests/auth/tls_certs.h"

namespace talvoro::e2e {

// The account the proxy knows: signing in as kAccount with kPassword gives
// the test session (uid 42, auth::testing::kSessionToken).
inline constexpr char kAccount[] = "42";
inline constexpr char kPassword[] = "demo-password";
inline constexpr int64_t kUserID = 42;
// The server list the proxy hands out.
inline constexpr char kRegion[] = "Test Region";
inline constexpr char kClusterName[] = "us-test-1";
inline constexpr char kClusterShow[] = "Test City 1";

// The account RPC proxy: answers sign-in ("signup." methods) for kAccount
// and kPassword, and "allot.GetClusterRegions" for the test session, with
// a TLS certificate issued by a root of its own (RootFile).
class AccountProxy {
 public:
  AccountProxy();
  AccountProxy(const AccountProxy&) = delete;
  AccountProxy& operator=(const AccountProxy&) = delete;

  std::string URL() const { return server_->URL(); }
  // A PEM file with the root that issued the proxy's certificate, and an
  // empty directory, for SSL_CERT_FILE and SSL_CERT_DIR.
  const std::string& RootFile() const { return trust_.rootFile; }
  const std::string& EmptyCertDir() const { return trust_.emptyDir; }
  // The calls received so far, decoded.
  std::vector<auth::testing::ProxyCall> Calls() const;

 private:
  talvoro::testing::Reply answer(const talvoro::testing::ReceivedRequest& request) const;

  auth::testing::TestTrust trust_;
  talvoro::testing::TestCert leaf_;
  std::unique_ptr<talvoro::testing::TestHTTPServer> server_;  // last: stops first
};

// Points an adapter envelope at the topology's endpoint (microsocks there
// takes no credentials).
void PointAtEndpoint(base::Json& envelope);

// Writes the test device (auth::testing::TestDevice's identifiers, which the
// test adapter accepts) as the user's device file at `path`, mode 0600.
base::Result<void> SaveTestDevice(const std::string& path);

// One kestova run: the command line as a user types it, how it ended, and
// what it printed.
struct KestovaRun {
  std::string commandLine;
  base::ExitState state;
  std::string out;
  std::string err;

  int Status() const { return state.signal == 0 ? state.exit_code : 128 + state.signal; }
};
// "$ command line", then each line of output, standard error marked.
std::ostream& operator<<(std::ostream& os, const KestovaRun& run);

// kestova run as one user: the built program, the daemon's socket, a
// configuration directory (XDG_CONFIG_HOME and HOME) holding the session and
// device files, and the trust store the account proxy needs.
class KestovaUser {
 public:
  struct Options {
    std::string program;
    std::string socket;
    std::string configDir;  // must exist; the files go to configDir/talvoro
    std::string certFile;
    std::string certDir;
  };
  explicit KestovaUser(Options options) : options_(std::move(options)) {}

  std::string SessionPath() const { return options_.configDir + "/talvoro/session.json"; }
  std::string DevicePath() const { return options_.configDir + "/talvoro/device.json"; }

  // Runs `kestova -socket S args...` with `input` on its standard input;
  // the context's end kills it.
  base::Result<KestovaRun> Run(const base::Context& ctx, const std::vector<std::string>& args,
                               const std::string& input = "") const;

 private:
  Options options_;
};

}  // namespace talvoro::e2e
