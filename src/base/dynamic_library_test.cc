/*
 * Exercises the loader against a library that does not exist, against libc, and through the
 * OpenSSL table, checking both the error texts and that repeated loads share one table.
 */
#include "base/dynamic_library.h"

#include <gtest/gtest.h>

#include "base/openssl_api.h"

namespace talvoro::base {
namespace {

TEST(DynamicLibraryTest, AbsentLibraryAndSymbolAreNamed) {
  auto lib = OpenLibrary("libtalvoro-absent.so.0", "the absent library");
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error().code(), Code::kUnavailable);
  // Only the prefix is compared, as the rest is the dynamic loader's own text.
  EXPECT_EQ(lib.error().message().rfind("the absent library is not available: ", 0), 0u) << lib.error().message();

  auto libc = OpenLibrary("libc.so.6", "libc");
  ASSERT_TRUE(libc.ok()) << libc.error().message();
  int (*fn)(const char*) = nullptr;
  std::string missing;
  EXPECT_TRUE(BindSymbol(*libc, "puts", fn, missing));
  EXPECT_NE(fn, nullptr);
  // A failed bind leaves `fn` as it was and writes only `missing`.
  EXPECT_FALSE(BindSymbol(*libc, "talvoro_no_such_symbol", fn, missing));
  EXPECT_EQ(missing, "talvoro_no_such_symbol");
}

TEST(DynamicLibraryTest, OpenSSLIsLoadedOnceWithEveryEntryPoint) {
  auto first = LoadOpenSSL();
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = LoadOpenSSL();
  ASSERT_TRUE(second.ok());
  // Equal pointers show that the second call returned the stored table.
  EXPECT_EQ(*first, *second);
  EXPECT_NE((*first)->sha256_init, nullptr);
  EXPECT_NE((*first)->ctx_set_cert_verify_callback, nullptr);
}

}  // namespace
}  // namespace talvoro::base
