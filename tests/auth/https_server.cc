/*
 * Runs a small HTTP/1.1 server on one background thread, so that a test can inspect what a client
 * really sent. The constructor prepares TLS when given a certificate, opens the listening socket
 * and starts serve(), which lets handle() finish one connection before it accepts the next. The
 * handler runs on that thread, while the test reads the recorded requests and handshake failures
 * under mu_. Destruction both sets stopping_ and writes to an eventfd, because the thread may be
 * waiting on the condition variable or in poll().
 */
#include "tests/auth/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/strings.h"

namespace talvoro::testing {
namespace {

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The zeroed address leaves sin_port at 0, so the kernel picks a free port, and getsockname()
  // reads back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// One connection's byte stream, over TLS or not.
struct Stream {
  // The caller keeps ownership of both; ssl is null for plain HTTP.
  int fd;
  SSL* ssl;
  long read(char* buf, size_t n) {
    if (ssl != nullptr) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::read(fd, buf, n);
  }
  bool writeAll(std::string_view data) {
    // send() may take only part of the data, so the loop drops what went out and continues with
    // the rest.
    while (!data.empty()) {
      long n = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                              : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// Reads one request; false when the peer went away first.
bool readRequest(Stream& s, ReceivedRequest& req) {
  std::string buf;
  char chunk[16384];
  size_t headerEnd;
  // The blank line can arrive split across two reads, so the whole buffer is searched again after
  // each chunk. End of stream, an error and a receive timeout all give n <= 0.
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    long n = s.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::vector<std::string> lines = base::Split(buf.substr(0, headerEnd), "\r\n");
  std::vector<std::string> first = base::Split(lines[0], " ");
  if (first.size() < 2) return false;
  req.method = first[0];
  req.target = first[1];
  size_t contentLength = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = lines[i].substr(0, colon);
    std::string value(base::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
    // A missing header or a value such as "abc" gives 0, and then no further body is read.
    if (base::EqualFoldASCII(name, "Content-Length")) contentLength = std::strtoul(value.c_str(), nullptr, 10);
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // Bytes after the blank line already belong to the body. With Content-Length 10 and 4 of them in
  // buf, the loop below reads until at least 6 more have come.
  req.body = buf.substr(headerEnd + 4);
  while (req.body.size() < contentLength) {
    long n = s.read(chunk, sizeof chunk);
    if (n <= 0) return false;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// An absent header and one with an empty value look the same here; search headers directly to tell
// them apart.
std::string ReceivedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  return "";
}

TestHTTPServer::TestHTTPServer(Handler handler, const TestCert* cert, std::vector<TestCert> chain)
    : handler_(std::move(handler)) {
  // A client that stops reading must not kill the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (cert != nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(cert->cert_pem.data(), static_cast<int>(cert->cert_pem.size()));
    BIO* keyBio = BIO_new_mem_buf(cert->key_pem.data(), static_cast<int>(cert->key_pem.size()));
    X509* x = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so both are freed below
    // whatever the outcome.
    bool ok = ctx != nullptr && x != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, x) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1;
    for (const TestCert& extra : chain) {
      BIO* bio = BIO_new_mem_buf(extra.cert_pem.data(), static_cast<int>(extra.cert_pem.size()));
      X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      ok = ok && c != nullptr && SSL_CTX_add_extra_chain_cert(ctx, c) == 1;  // takes c
      BIO_free(bio);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) ADD_FAILURE() << "cannot set up the TLS test server";
    ssl_ctx_ = ctx;
  }
  listen_fd_ = listenLoopback(&port_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Returning here leaves thread_ not joinable, which the destructor checks before joining.
  if (listen_fd_ < 0 || stop_fd_ < 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return;
  }
  // Started last: serve() reads the descriptors, handler_ and ssl_ctx_ without a lock, which works
  // because they are set before the thread exists and stay unchanged until it is joined.
  thread_ = std::thread([this] { serve(); });
}

// The order matters. Setting stopping_ under mu_ means a delayed reply cannot miss the
// notification, and the eventfd wakes poll(). The descriptors and the TLS context are released
// only after the join, since the thread uses them until then.
TestHTTPServer::~TestHTTPServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string TestHTTPServer::URL(std::string_view path) const {
  return std::string(ssl_ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Returns a copy, so the test can walk through it while the server thread keeps appending.
std::vector<ReceivedRequest> TestHTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int TestHTTPServer::HandshakeFailures() const {
  std::lock_guard lock(mu_);
  return handshake_failures_;
}

void TestHTTPServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listening socket, so stopping wins over connections still in the queue.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Bounds each blocking read or write, the TLS handshake included, so a silent client cannot
    // hold up this thread, and with it the destructor's join, indefinitely.
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    handle(fd);
    ::close(fd);
  }
}

// serve() closes fd afterwards; SSL_free() leaves it open because SSL_set_fd() does not hand over
// ownership.
void TestHTTPServer::handle(int fd) {
  Stream s{fd, nullptr};
  if (ssl_ctx_ != nullptr) {
    s.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(s.ssl, fd);
    if (SSL_accept(s.ssl) != 1) {
      // The error queue belongs to the thread, so entries left here could be mistaken for errors
      // of the next connection.
      ERR_clear_error();
      SSL_free(s.ssl);
      std::lock_guard lock(mu_);
      ++handshake_failures_;
      return;
    }
  }
  ReceivedRequest req;
  if (readRequest(s, req)) {
    {
      // Recorded before the handler runs, so a client that has its reply will find the request in
      // Requests(). The lock ends before the handler call, which lets a handler call Requests()
      // itself.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    Reply reply = handler_(req);
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      // The wait releases mu_, and returns at once if stopping_ is already set. The reply is still
      // sent afterwards.
      stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason +
                       "\r\nContent-Type: " + reply.content_type +
                       "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    // These are appended after the fixed headers, so a second Content-Type here is added, not
    // substituted.
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (reply.reset_mid_body) {
      // A 7-byte body is announced as 7 bytes, but only 3 are sent.
      if (s.writeAll(head)) s.writeAll(reply.body.substr(0, reply.body.size() / 2));
      // Closing with a zero linger time sends a reset instead of a clean end.
      linger abort{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      // Skips SSL_shutdown(), so the TLS client gets no close_notify either; the reset follows
      // when serve() closes fd.
      if (s.ssl != nullptr) SSL_free(s.ssl);
      ERR_clear_error();
      return;
    }
    if (s.writeAll(head)) s.writeAll(reply.body);
  }
  if (s.ssl != nullptr) {
    // Sends close_notify once, without waiting for the client's own.
    SSL_shutdown(s.ssl);
    SSL_free(s.ssl);
    ERR_clear_error();
  }
}

// Takes a port from the kernel and closes the listener at once; the port is not reserved after
// that.
int UnusedPort() {
  int port = 0;
  int fd = listenLoopback(&port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot find a free port";
    return 1;
  }
  ::close(fd);
  return port;
}

SilentListener::SilentListener() {
  fd_ = listenLoopback(&port_);
  // Non-blocking, so that Contacted() only looks.
  if (fd_ < 0 || ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel completes connections into the backlog without an accept, so a client's attempt shows
// up here later. Draining the queue until accept4() fails is what makes the next call report only
// newer arrivals.
bool SilentListener::Contacted() {
  if (fd_ < 0) return false;
  bool contacted = false;
  for (;;) {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) break;
    ::close(conn);
    contacted = true;
  }
  return contacted;
}

}  // namespace talvoro::testing
