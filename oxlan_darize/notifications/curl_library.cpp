#include "notifications/curl_library.hpp"

#include <dlfcn.h>

#include <string>

namespace oxlan::notifications {

namespace {

struct Loaded {
  CurlLibrary functions{};
  bool complete = false;
  std::string error;
};

template <class Function>
bool take(void* handle, const char* name, Function& function, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string(OXLAN_CURL_SONAME ": no ") + name;
    return false;
  }
  function = reinterpret_cast<Function>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  // Never unloaded: alert threads may use it until the program ends.
  void* handle = ::dlopen(OXLAN_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = ::dlerror();
    loaded.error = message != nullptr ? message : OXLAN_CURL_SONAME ": cannot be loaded";
    return loaded;
  }
  CurlLibrary& f = loaded.functions;
  std::string& e = loaded.error;
  loaded.complete =
      take(handle, "curl_global_init", f.global_init, e) && take(handle, "curl_easy_init", f.easy_init, e) &&
      take(handle, "curl_easy_cleanup", f.easy_cleanup, e) && take(handle, "curl_easy_setopt", f.easy_setopt, e) &&
      take(handle, "curl_easy_perform", f.easy_perform, e) && take(handle, "curl_easy_getinfo", f.easy_getinfo, e) &&
      take(handle, "curl_easy_strerror", f.easy_strerror, e) && take(handle, "curl_slist_append", f.slist_append, e) &&
      take(handle, "curl_slist_free_all", f.slist_free_all, e);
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
