#include "gate_probe/zip_library.hpp"

#include <dlfcn.h>

#include <string>

namespace oxlan::gate_probe::detail {
namespace {

struct Loaded {
  ZipLibrary functions{};
  bool complete = false;
  std::string error;
};

template <class Function>
bool take(void* handle, const char* name, Function& function, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    error = std::string(OXLAN_LIBZIP_SONAME ": no ") + name;
    return false;
  }
  function = reinterpret_cast<Function>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  // Never unloaded: the functions are used until the program ends.
  void* handle = ::dlopen(OXLAN_LIBZIP_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* message = ::dlerror();
    loaded.error = message != nullptr ? message : OXLAN_LIBZIP_SONAME ": cannot be loaded";
    return loaded;
  }
  ZipLibrary& f = loaded.functions;
  std::string& e = loaded.error;
  loaded.complete =
      take(handle, "zip_open", f.open, e) && take(handle, "zip_open_from_source", f.open_from_source, e) &&
      take(handle, "zip_close", f.close, e) && take(handle, "zip_discard", f.discard, e) &&
      take(handle, "zip_strerror", f.strerror, e) && take(handle, "zip_error_init", f.error_init, e) &&
      take(handle, "zip_error_init_with_code", f.error_init_with_code, e) &&
      take(handle, "zip_error_strerror", f.error_strerror, e) && take(handle, "zip_error_fini", f.error_fini, e) &&
      take(handle, "zip_source_filep_create", f.source_filep_create, e) &&
      take(handle, "zip_source_buffer", f.source_buffer, e) && take(handle, "zip_source_free", f.source_free, e) &&
      take(handle, "zip_file_add", f.file_add, e) &&
      take(handle, "zip_set_file_compression", f.set_file_compression, e) &&
      take(handle, "zip_get_num_entries", f.get_num_entries, e) && take(handle, "zip_stat_init", f.stat_init, e) &&
      take(handle, "zip_stat_index", f.stat_index, e);
  return loaded;
}

}  // namespace

const ZipLibrary* zip_library(const char** why) {
  static const Loaded loaded = load();
  if (!loaded.complete) {
    if (why != nullptr) *why = loaded.error.c_str();
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace oxlan::gate_probe::detail
