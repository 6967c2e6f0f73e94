// HTTP client over libcurl's multi interface, so that a request waits in
// poll() on its sockets and the context's descriptor together.
#include "base/http.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "base/curl_api.h"
#include "base/openssl_api.h"
#include "base/strings.h"

namespace talvoro::base {

std::string HTTPResponse::Header(std::string_view name) const {
  for (const HTTPHeader& h : headers) {
    if (EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

// Do asks this table only when the reply carried no reason phrase. For a code outside it the empty
// result makes Do use the bare number, so 299 gives the status "299".
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

// The loaded library; only reached once LoadCurl has succeeded.
const CurlAPI& curl() { return **LoadCurl(); }
// Loaded before a transfer that verifies certificates itself is set up.
const OpenSSLAPI& ossl() { return **LoadOpenSSL(); }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

struct URLDeleter {
  void operator()(CURLU* url) const { curl().url_cleanup(url); }
};

// A part of a parsed URL as libcurl writes it; "" when absent.
std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl().url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl().free(text);
  return out;
}

// "scheme host port", the port made explicit; "" when a part is missing.
std::string originOf(CURLU* url) {
  std::string scheme = ToLowerASCII(urlPart(url, CURLUPART_SCHEME, 0));
  std::string host = ToLowerASCII(urlPart(url, CURLUPART_HOST, 0));
  std::string port = urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty() || port.empty()) return "";
  return fmt::format("{} {} {}", scheme, host, port);
}

// Everything one transfer's callbacks need.
struct Transfer {
  CURL* easy = nullptr;
  size_t limit = 0;
  bool sameOriginOnly = false;  // redirects are followed and must stay here
  // Borrowed from the HTTPClient, which must outlive the call; null selects the standard
  // verification.
  const VerifyPeerFunc* verify = nullptr;
  HTTPResponse response;
  std::string reason;            // of the latest status line
  bool overflow = false;         // a 2xx body went past the limit
  bool cut = false;              // another reply's body was cut at the limit
  std::optional<Error> refusal;  // verify_peer's error, or a redirect refused
};

bool is2xx(int code) { return code >= 200 && code <= 299; }

// "HTTP/1.1 502 Bad Gateway" -> 502, "Bad Gateway".
void parseStatusLine(std::string_view line, Transfer& t) {
  // An HTTP/2 line such as "HTTP/2 200" has a code and no reason, which leaves `reason` empty. A
  // line without a space, or without three digits after it, changes nothing; the i != 3 test also
  // keeps substr(3) in range.
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  int code = 0;
  size_t i = 0;
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
  if (i != 3) return;
  t.response.status_code = code;
  t.reason = std::string(TrimSpace(rest.substr(3)));
}

// libcurl calls this once per header line, without a terminating NUL. Returning n accepts the
// line; a different count aborts the transfer. The blank line that closes the headers matches
// neither branch and is just accepted.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new reply begins (after a redirect or an interim 1xx reply).
    t->response.headers.clear();
    t->reason.clear();
    parseStatusLine(line, *t);
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    HTTPHeader header{std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1)))};
    // The status line came first, so status_code already belongs to this reply. A Location on a
    // 201, say, is no redirect and is simply stored.
    if (t->sameOriginOnly && t->response.status_code >= 300 && t->response.status_code <= 399 &&
        EqualFoldASCII(header.name, "Location")) {
      // Checked before libcurl acts on the reply: a short count ends the
      // transfer, so no connection to the other server is ever made.
      const char* current = nullptr;
      // The effective URL is that of the hop now answering, not the first request's. Checking each
      // hop against the one before it keeps a whole chain on the starting origin, and resolves a
      // relative Location against the right base.
      curl().easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      if (current == nullptr || !SameOrigin(current, header.value)) {
        t->refusal =
            Error(fmt::format("redirect to another origin refused: {}", Quote(header.value)), Code::kPermission);
        return 0;
      }
    }
    t->response.headers.push_back(std::move(header));
  }
  return n;
}

// libcurl delivers the body in pieces, and the limit is tested before a piece is stored, so
// body.size() never exceeds a non-zero limit. With a limit of 1000 and 900 bytes held, a piece of
// 100 fits; a piece of 101 sets `overflow` on a 2xx reply, while on another reply its first 100
// bytes are kept and `cut` is set.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->response.body;
  if (t->limit != 0 && body.size() + n > t->limit) {
    if (is2xx(t->response.status_code)) {
      t->overflow = true;
    } else {
      body.append(data, t->limit - body.size());
      t->cut = true;
    }
    return 0;  // a short count ends the transfer
  }
  body.append(data, n);
  return n;
}

// OpenSSL calls this in place of its own chain verification.
int onVerifyCertificate(X509_STORE_CTX* store, void* arg) {
  // Returns 1 to accept the server and 0 to fail the handshake. The chain is empty if no
  // certificate could be obtained, so the callback has to cope with that.
  auto* t = static_cast<Transfer*>(arg);
  std::vector<std::string> chain;
  auto addDER = [&chain](X509* cert) {
    // The encoder is called twice: with null to learn the length, then to write. The second call
    // advances the pointer it is given, hence the separate `out`.
    int len = ossl().i2d_x509(cert, nullptr);
    if (len <= 0) return;
    std::string der(static_cast<size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (ossl().i2d_x509(cert, &out) == len) chain.push_back(std::move(der));
  };
  // The presented chain, leaf first; the leaf alone when the stack is absent.
  if (STACK_OF(X509)* presented = ossl().store_ctx_get0_untrusted(store); presented != nullptr) {
    // OpenSSL's typed stack helpers call libcrypto by link name; the loaded table offers the
    // untyped functions, hence the casts. The get0 calls only lend their results, so nothing is
    // freed here.
    const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(presented);
    for (int i = 0; i < ossl().sk_num(stack); ++i) addDER(static_cast<X509*>(ossl().sk_value(stack, i)));
  } else if (X509* leaf = ossl().store_ctx_get0_cert(store); leaf != nullptr) {
    addDER(leaf);
  }
  Result<void> verdict = (*t->verify)(chain);
  if (verdict.ok()) return 1;
  // libcurl would report just a failed handshake; Do returns this error instead, with its own code
  // and message.
  t->refusal = verdict.error();
  ossl().store_ctx_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The mark every request's sockets carry; 0 for none.
std::atomic<uint32_t> socketMark{0};

// libcurl calls this after creating a socket and before connecting it, so even the first packet
// carries the mark. If marking fails, CURL_SOCKOPT_ERROR makes libcurl give up the connection
// rather than go on unmarked.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const uint32_t mark = *static_cast<const uint32_t*>(user);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

CURLcode onSSLContext(CURL*, void* sslctx, void* user) {
  ossl().ctx_set_cert_verify_callback(static_cast<SSL_CTX*>(sslctx), onVerifyCertificate, user);
  return CURLE_OK;
}

// "Post" for POST, as the operation of a request error.
std::string opName(std::string_view method, std::string_view url) {
  // The capital is made by ASCII arithmetic, so a method must begin with a letter: "DELETE"
  // becomes "delete", then "Delete".
  std::string name = ToLowerASCII(method);
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return fmt::format("{} {}", name.empty() ? "Get" : name, Quote(url));
}

Code codeOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Code::kDeadlineExceeded;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Code::kUnavailable;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Code::kInvalidArgument;
    default:
      return Code::kUnknown;
  }
}

}  // namespace

void SetHTTPSocketMark(uint32_t mark) { socketMark.store(mark); }

uint32_t HTTPSocketMark() { return socketMark.load(); }

// Parses `url`, notes its origin, then applies `location` to the same handle and compares. The
// copies exist because libcurl needs NUL-terminated strings and a string_view may lack the
// terminator.
bool SameOrigin(std::string_view url, std::string_view location) {
  if (!LoadCurl().ok()) return false;
  std::unique_ptr<CURLU, URLDeleter> parsed(curl().url());
  if (!parsed) return false;
  const std::string from(url);
  if (curl().url_set(parsed.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return false;
  const std::string origin = originOf(parsed.get());
  // Set on the same handle, a relative reference is resolved against the
  // URL, with the flags libcurl's own redirect following uses.
  const std::string to(location);
  if (curl().url_set(parsed.get(), CURLUPART_URL, to.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return false;
  }
  // Without the emptiness test, two URLs lacking a part would both give "" and count as equal.
  return !origin.empty() && origin == originOf(parsed.get());
}

// Configures one easy handle, drives it through a multi handle until libcurl reports it done, then
// turns the outcome into a reply or an error. The callbacks write into the local Transfer and run
// on this thread inside the multi calls, so it needs no lock.
Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& request) const {
  const std::string op = opName(request.method, request.url);
  if (Result<const CurlAPI*> loaded = LoadCurl(); !loaded.ok()) return Wrap(loaded.error(), op);
  if (Result<void> live = ctx.Err(); !live.ok()) return Wrap(live.error(), op);

  // Locals are destroyed in reverse order: Detach takes the easy handle out of the multi handle
  // first, then `multi` goes, then `easy`. Keep the declarations in this order.
  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
  if (!easy || !multi) return Errorf("{}: cannot set up the HTTP client", op);
  CURL* e = easy.get();

  Transfer t;
  t.easy = e;
  t.limit = request.max_body_bytes;
  t.sameOriginOnly = same_origin_redirects_only && max_redirects > 0;
  t.verify = verify_peer ? &verify_peer : nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would upset a program with several
  // threads.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // When an https request tunnels through a proxy, the proxy's reply to CONNECT would otherwise
  // reach onHeader and look like one from the server.
  curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl keeps the pointer given as SOCKOPTDATA, so this copy must live until the transfer
  // ends.
  const uint32_t mark = socketMark.load();
  if (mark != 0) {
    curl().easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl().easy_setopt(e, CURLOPT_SOCKOPTDATA, &mark);
  }

  if (request.method == "GET" && request.body.empty()) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl does not copy this buffer, so the request must stay unchanged until Do returns. The
    // explicit size lets a body contain zero bytes.
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* list = nullptr;
  for (const HTTPHeader& h : request.headers) {
    list = curl().slist_append(list, fmt::format("{}: {}", h.name, h.value).c_str());
  }
  // The body goes at once; no waiting for "100 Continue".
  list = curl().slist_append(list, "Expect:");
  // libcurl copies each line but only borrows the finished list, which therefore has to live as
  // long as the transfer.
  std::unique_ptr<curl_slist, SlistDeleter> headers(list);
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (max_redirects > 0) {
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl().easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(max_redirects));
    curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https_redirects_only ? "https" : "http,https");
  }
  if (timeout > Clock::duration::zero()) {
    // Rounded up, because 0 means no limit to libcurl: 200 microseconds become 1 ms and not 0.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    curl().easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms));
  }
  if (t.verify == nullptr) {
    // The trust store: the system's, or the one the environment names.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
      curl().easy_setopt(e, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
      curl().easy_setopt(e, CURLOPT_CAPATH, dir);
    }
  } else {
    if (auto loaded = LoadOpenSSL(); !loaded.ok()) return Errorf("{}: {}", op, loaded.error().message());
    // The callback decides alone: no trust store to load (a missing one
    // must not fail the connection), no host name check of libcurl's, and
    // no resumed session that would skip the callback.
    curl().easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl().easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // Must stay on: with peer verification off, OpenSSL would carry on with the handshake even
    // when onVerifyCertificate returns 0.
    curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl().easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLContext);
    curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
  }

  if (curl().multi_add_handle(multi.get(), e) != CURLM_OK) {
    return Errorf("{}: cannot set up the HTTP client", op);
  }
  // Detach before the handles go, on every way out.
  struct Detach {
    CURLM* m;
    CURL* h;
    ~Detach() { curl().multi_remove_handle(m, h); }
  } detach{multi.get(), e};

  std::optional<CURLcode> finished;
  while (!finished) {
    int running = 0;
    if (CURLMcode mc = curl().multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return Errorf("{}: {}", op, curl().multi_strerror(mc));
    }
    int queued = 0;
    // The message belongs to libcurl and does not last, so its result is copied at once.
    while (CURLMsg* msg = curl().multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) finished = msg->data.result;
    }
    if (finished) break;
    // Tested after the message queue, so a reply that is already complete is returned even if the
    // context ended meanwhile.
    if (ctx.IsDone()) return Wrap(ctx.Err().error(), op);
    int limitMs = ctx.PollTimeoutMs();
    // A negative or long wait is cut to one second: 30000 becomes 1000, 100 stays. The loop then
    // looks at the context again at least about that often, even without a descriptor to wake it.
    if (limitMs < 0 || limitMs > 1000) limitMs = 1000;
    curl_waitfd done{.fd = ctx.Done(), .events = CURL_WAIT_POLLIN, .revents = 0};
    const bool watchDone = ctx.Done() >= 0;
    if (CURLMcode mc = curl().multi_poll(multi.get(), watchDone ? &done : nullptr, watchDone ? 1 : 0, limitMs, nullptr);
        mc != CURLM_OK) {
      return Errorf("{}: {}", op, curl().multi_strerror(mc));
    }
  }

  const CURLcode rc = *finished;
  // Order matters: a refusal or an overflow also makes libcurl fail, with a vaguer error of its
  // own, so the specific causes are looked at first.
  if (t.refusal) return Wrap(*t.refusal, op);
  if (t.overflow) {
    return Error(fmt::format("{}: http response body exceeds {} bytes", op, t.limit), Code::kTooLarge);
  }
  // A write error with `cut` set is onBody's own stop at the limit, and the shortened reply counts
  // as a success.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Error(fmt::format("{}: client timeout exceeded", op), Code::kDeadlineExceeded);
    }
    std::string_view detail = errorText[0] != '\0' ? errorText : curl().easy_strerror(rc);
    return Error(fmt::format("{}: {}", op, detail), codeOf(rc));
  }

  long code = 0;
  curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.response.status_code = static_cast<int>(code);
  // "HTTP/2 503" gives "503 Service Unavailable" from the table, while "HTTP/1.1 418 Short And
  // Stout" keeps the server's words.
  std::string_view reason = t.reason.empty() ? StatusText(t.response.status_code) : t.reason;
  t.response.status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, reason);
  return std::move(t.response);
}

}  // namespace talvoro::base
