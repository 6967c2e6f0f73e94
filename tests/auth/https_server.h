// Test support: a small HTTP/1.1 server on 127.0.0.1, plain or over TLS with
// a certificate made by the test, answering each request through a handler
// and recording what it received. One connection at a time; every
// connection is closed after its reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/auth/tls_certs.h"

namespace talvoro::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: "/rpcproxy", or absolute through a proxy
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of the header (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // added to the reply
  std::string body;
  // Waits this long before answering (ends early when the server stops).
  std::chrono::milliseconds delay{0};
  // Sends the head (announcing the whole body) and half of the body, then
  // resets the connection.
  bool reset_mid_body = false;
};

using Handler = std::function<Reply(const ReceivedRequest&)>;

class TestHTTPServer {
 public:
  // Plain HTTP without a certificate; otherwise TLS presenting `cert`
  // followed by `chain`.
  explicit TestHTTPServer(Handler handler, const TestCert* cert = nullptr, std::vector<TestCert> chain = {});
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http) followed by `path`.
  std::string URL(std::string_view path = "") const;
  std::vector<ReceivedRequest> Requests() const;
  // Connections whose TLS handshake did not complete.
  int HandshakeFailures() const;

 private:
  void serve();
  void handle(int fd);

  Handler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, null for plain HTTP
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;  // guards requests_, handshake_failures_, stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
  int handshake_failures_ = 0;
  std::thread thread_;
};

// A loopback port where nothing listens (connections are refused).
int UnusedPort();

// A loopback listener that never accepts or answers: a place a client must
// not reach, and the proof that it did not (a connection would wait in the
// queue).
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  // Whether a connection has arrived since the last call.
  bool Contacted();

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace talvoro::testing
