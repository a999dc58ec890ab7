#pragma once
// libcurl's functions, loaded on first use: a command that sends no alert never maps the
// library nor the dozens it pulls in.

#include <curl/curl.h>

#include "common/expected.hpp"

namespace oxlan::notifications {

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// Loads the library and runs its global set-up, once; the error says why it cannot be used.
common::Expected<void> load_curl();

// The loaded functions; only after load_curl() succeeded.
const CurlLibrary& curl_api();

}  // namespace oxlan::notifications
