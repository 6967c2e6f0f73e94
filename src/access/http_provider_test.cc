#include "access/http_provider.h"

#include "tests/testing.h"

namespace talvoro::access {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

TEST(ValidateHTTPEndpointTest, Table) {
  struct Case {
    const char* url;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"https://192.0.2.9:18082", ""},
      {"https://adapter.example.net/v1/access", ""},
      {"HTTPS://adapter.example.net", ""},
      {"https://[2001:db8::1]:18082", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://127.3.4.5", ""},
      {"http://localhost:18082", ""},
      {"http://LOCALHOST", ""},
      {"http://[::1]:18082/", ""},
      {"http://[::ffff:127.0.0.1]:80", ""},
      {"http://192.0.2.9:18082", "access HTTP provider only allows http for loopback endpoints"},
      {"http://localhost.example.net", "access HTTP provider only allows http for loopback endpoints"},
      {"http://0.0.0.0", "access HTTP provider only allows http for loopback endpoints"},
      {"http://", "access HTTP provider endpoint missing host"},
      {"https://", "access HTTP provider endpoint missing host"},
      {"https:///v1/access", "access HTTP provider endpoint missing host"},
      {"ftp://192.0.2.9", "unsupported access HTTP provider endpoint scheme: ftp"},
      {"adapter.example.net:18082", "unsupported access HTTP provider endpoint scheme: adapter.example.net"},
      {"192.0.2.9:18082", "parse \"192.0.2.9:18082\": first path segment in URL cannot contain colon"},
      {"adapter.example.net", "unsupported access HTTP provider endpoint scheme: "},
      {"", "unsupported access HTTP provider endpoint scheme: "},
      {"https://[::1", "parse \"https://[::1\": missing ']' in host"},
      {"https://h:x", "parse \"https://h:x\": invalid port \":x\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    if (*c.error == '\0') {
      EXPECT_THAT(ValidateHTTPEndpoint(c.url), IsOk());
    } else {
      EXPECT_THAT(ValidateHTTPEndpoint(c.url), HasError(c.error));
    }
  }
}

}  // namespace
}  // namespace talvoro::access
