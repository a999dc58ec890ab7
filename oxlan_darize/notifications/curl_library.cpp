/*
 * Resolves libcurl's functions at run time into a table of pointers and runs the library's global
 * set-up. The result, good or bad, sits in one function-local static that both load_curl() and
 * curl_api() read, so whichever is called first does the loading and concurrent first callers wait
 * for it. A failed load is kept as well and is not tried again.
 */
#include "notifications/curl_library.hpp"

#include <string>

#include "common/shared_library.hpp"

namespace oxlan::notifications {

namespace {

struct Loaded {
  CurlLibrary functions{};
  bool complete = false;
  std::string error;
};

Loaded load() {
  Loaded loaded;
  common::SharedLibrary library(OXLAN_CURL_SONAME);
  CurlLibrary& f = loaded.functions;
  // The chain stops at the first name that cannot be taken, and the pointers after it stay null.
  loaded.complete =
      library.take("curl_global_init", f.global_init) && library.take("curl_easy_init", f.easy_init) &&
      library.take("curl_easy_cleanup", f.easy_cleanup) && library.take("curl_easy_setopt", f.easy_setopt) &&
      library.take("curl_easy_perform", f.easy_perform) && library.take("curl_easy_getinfo", f.easy_getinfo) &&
      library.take("curl_easy_strerror", f.easy_strerror) && library.take("curl_slist_append", f.slist_append) &&
      library.take("curl_slist_free_all", f.slist_free_all);
  loaded.error = library.error();
  if (loaded.complete && loaded.functions.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    loaded.complete = false;
    loaded.error = "libcurl could not be set up";
  }
  return loaded;
}

const Loaded& loaded() {
  static const Loaded library = load();
  return library;
}

}  // namespace

common::Expected<void> load_curl() {
  const Loaded& library = loaded();
  if (!library.complete) return common::Error{"the mail and Telegram client is not available: " + library.error};
  return {};
}

const CurlLibrary& curl_api() {
  return loaded().functions;
}

}  // namespace oxlan::notifications
