// Access resolve round trips against the loopback HTTPS test adapter: the
// daemon's Resolver over HTTPEnvelopeProvider (request building, the
// exchange, reply parsing, clock and binding checks) against a bare libcurl
// HTTPS POST of the same body to the same adapter. Both open a new
// connection (TCP and TLS handshake) per request. The two are run in
// alternating rounds; prints p50/mean latency and the calling thread's CPU
// time per request of each, and the ratios resolve/bare (the goal is at
// most 1.2). On a loaded machine the wall-clock figures carry the wait for
// a core; the CPU figures show the client's own cost.
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access/http_provider.h"
#include "access/resolver.h"
#include "access/testing/test_adapter.h"
#include "base/context.h"
#include "bench/support.h"

namespace {

namespace access = talvoro::access;
namespace base = talvoro::base;
using Clock = std::chrono::steady_clock;

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One POST on a fresh handle: connection set-up, TLS with the trust store
// of SSL_CERT_FILE, the body, the whole reply read.
bool barePost(const std::string& url, const std::string& body, const char* caFile) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  std::string reply;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status == 200 && !reply.empty();
}

double threadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Figures {
  std::vector<double> us;
  double cpuUs = 0;  // CPU time of the calling thread, all requests
  size_t failures = 0;
  double p50() {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[us.size() / 2];
  }
  double mean() const {
    double sum = 0;
    for (double v : us) sum += v;
    return us.empty() ? 0 : sum / static_cast<double>(us.size());
  }
};

template <typename F>
void timeOne(Figures& figures, F&& run) {
  const double c0 = threadCPUMicros();
  auto t0 = Clock::now();
  bool ok = run();
  auto t1 = Clock::now();
  figures.cpuUs += threadCPUMicros() - c0;
  if (!ok) {
    ++figures.failures;
    return;
  }
  figures.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    access::testing::TestAdapter adapter;
    const char* caFile = std::getenv("SSL_CERT_FILE");
    auto provider = std::make_shared<access::HTTPEnvelopeProvider>(adapter.URL());
    access::Resolver resolver{provider, access::PreferSocks()};
    const auto session = access::testing::TestSession();
    const auto device = access::testing::TestDevice();
    const access::Target target;

    auto built = resolver.BuildRequest(session, target, device);
    if (!built.ok()) {
      std::fprintf(stderr, "build request: %s\n", built.error().message().c_str());
      return 1;
    }
    const std::string body = base::Encode(access::ToJson(built->ProviderRequest));
    const std::string url = adapter.URL("/v1/access/bootstrap");

    auto resolve = [&] { return resolver.Resolve(base::Background(), session, target, device).ok(); };
    auto bare = [&] { return barePost(url, body, caFile); };

    // Warm-up: page in the trust store, the code and the server's paths.
    for (int i = 0; i < 10; ++i) {
      resolve();
      bare();
    }
    Figures resolveFigures;
    Figures bareFigures;
    for (int i = 0; i < rounds; ++i) {
      // Alternate which goes first so neither always follows the other.
      if (i % 2 == 0) {
        timeOne(resolveFigures, resolve);
        timeOne(bareFigures, bare);
      } else {
        timeOne(bareFigures, bare);
        timeOne(resolveFigures, resolve);
      }
    }
    std::printf("access resolve round trips over HTTPS on loopback, new connection each, %d rounds\n", rounds);
    const double resolveCPU = resolveFigures.cpuUs / rounds;
    const double bareCPU = bareFigures.cpuUs / rounds;
    std::printf("resolve  p50 %8.1f us   mean %8.1f us   client CPU %7.1f us/op   failures %zu\n", resolveFigures.p50(),
                resolveFigures.mean(), resolveCPU, resolveFigures.failures);
    std::printf("bare     p50 %8.1f us   mean %8.1f us   client CPU %7.1f us/op   failures %zu\n", bareFigures.p50(),
                bareFigures.mean(), bareCPU, bareFigures.failures);
    std::printf("ratio resolve/bare: p50 %.2f, mean %.2f, client CPU %.2f (goal <= 1.2)\n",
                resolveFigures.p50() / bareFigures.p50(), resolveFigures.mean() / bareFigures.mean(),
                resolveCPU / bareCPU);
    if (resolveFigures.failures != 0 || bareFigures.failures != 0) return 1;
    const double ratio = resolveFigures.p50() / bareFigures.p50();
    talvoro::bench::Report("access_resolve_bench",
                           {.measure = "access resolve over HTTPS (p50)",
                            .figure = fmt::format("{:.0f} us", resolveFigures.p50()),
                            .baseline = fmt::format("{:.0f} us: bare libcurl POST", bareFigures.p50()),
                            .ratio = ratio,
                            .goal = "<= 1.2",
                            .met = ratio <= 1.2});
  }
  curl_global_cleanup();
  return 0;
}
