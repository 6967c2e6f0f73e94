// HTTP client: one request per call over libcurl (OpenSSL), bound to a
// Context, with an overall time limit, a limit on the reply body, proxy
// settings from the environment and an optional replacement for the
// certificate verification of https servers.
//
// Nothing is kept between calls: every Do() opens its own connection, so a
// replaced verification always sees the server's certificates (no session
// or connection reuse can skip it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace talvoro::base {

struct HTTPHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;
};

struct HTTPRequest {
  std::string method = "GET";  // "GET", "POST", ...
  std::string url;             // http or https
  std::vector<HTTPHeader> headers;
  std::string body;  // sent when not empty, and always with POST
  // The longest reply body accepted; 0 means no limit. A 2xx reply with a
  // longer body fails the call with Code::kTooLarge; the body of any other
  // reply is cut at the limit and the reply returned (its status is what
  // callers report).
  size_t max_body_bytes = 0;
};

struct HTTPResponse {
  int status_code = 0;
  // The status line's code and reason phrase, "502 Bad Gateway"; the
  // standard reason for servers that send none (HTTP/2).
  std::string status;
  std::vector<HTTPHeader> headers;  // of the final reply, in order
  std::string body;

  // The first value of the header named `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Decides whether to trust an https server from the certificates it
// presented, DER-encoded, leaf first. An error refuses the connection and
// becomes the call's error.
using VerifyPeerFunc = std::function<Result<void>(const std::vector<std::string>& chain)>;

// The client's settings; a plain value, cheap to copy.
struct HTTPClient {
  // Limit on the whole exchange (connecting, sending, reading the reply);
  // zero leaves only the context's deadline.
  Clock::duration timeout{};
  // Redirects followed (http and https only); 0 returns a 3xx reply as it is.
  int max_redirects = 0;
  // Follows redirects to https only, so that a request body carrying a
  // secret never goes out in the clear after a redirect.
  bool https_redirects_only = false;
  // Follows a redirect only where the request's URL has the same origin
  // (SameOrigin), so that a request carrying a secret reaches no other
  // server: a redirect elsewhere fails the call with Code::kPermission
  // before anything is sent there.
  bool same_origin_redirects_only = false;
  // When set, replaces the standard verification (trust store and host
  // name) of https servers.
  VerifyPeerFunc verify_peer;

  // Sends the request and reads the reply. The standard verification uses
  // the system trust store, or the files named by SSL_CERT_FILE and
  // SSL_CERT_DIR when set. Proxies come from the environment as libcurl
  // reads them (http_proxy, https_proxy, all_proxy, no_proxy). Errors read
  // `Post "<url>": <reason>`; the context's end keeps its code (kCanceled,
  // kDeadlineExceeded), the time limit gives kDeadlineExceeded, and a
  // refusal by verify_peer has that error as its cause.
  Result<HTTPResponse> Do(const Context& ctx, const HTTPRequest& request) const;
};

// From now on, every request of this process opens its sockets with this
// firewall mark (SO_MARK, which needs CAP_NET_ADMIN; a socket that cannot
// be marked fails its request); 0 stops it. Name lookups are not marked:
// they go through the system's resolver.
void SetHTTPSocketMark(uint32_t mark);
// The mark set last; 0 for none.
uint32_t HTTPSocketMark();

// Whether `location` (absolute, or relative to `url`), resolved the way a
// redirect is followed, names the same origin as `url`: the same scheme, host
// (letter case aside) and port, with 80 for http and 443 for https where no
// port is written. False when either does not parse or libcurl is missing.
bool SameOrigin(std::string_view url, std::string_view location);

// The standard reason phrase of a status code ("Not Found"), "" if unknown.
std::string_view StatusText(int code);

}  // namespace talvoro::base
