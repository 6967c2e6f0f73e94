// libcurl's entry points as the HTTP client uses them, looked up when the
// first request is made. Linking libcurl directly would load it and the
// libraries it pulls in (TLS, Kerberos, LDAP, SSH, ...) at every start of
// every program, which costs a short-lived command such as `kestova status`
// more than all its own work.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace talvoro::base {

struct CurlAPI {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* easy, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* easy);
  const char* (*easy_strerror)(CURLcode code);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
  CURLMcode (*multi_perform)(CURLM* multi, int* running);
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
  CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeoutMs, int* numfds);
  CURLMcode (*multi_cleanup)(CURLM* multi);
  const char* (*multi_strerror)(CURLMcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  // The URL parser libcurl follows redirects with, so that a check of where
  // a redirect leads reads it exactly as the transfer will.
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_free) free;
};

// Loads libcurl and initialises it, once per process; later calls return
// the same table or the same error ("libcurl is not available: ...").
Result<const CurlAPI*> LoadCurl();

}  // namespace talvoro::base
