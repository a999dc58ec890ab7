/*
 * Resolves libzip's functions by name into one static table, handed out only when every lookup
 * succeeded.
 */
#include "gate_probe/zip_library.hpp"

#include <string>

#include "common/shared_library.hpp"

namespace oxlan::gate_probe::detail {
namespace {

struct Loaded {
  ZipLibrary functions{};
  bool complete = false;
  std::string error;
};

Loaded load() {
  Loaded loaded;
  common::SharedLibrary library(OXLAN_LIBZIP_SONAME);
  ZipLibrary& f = loaded.functions;
  // Stops at the first failed lookup, so later pointers stay null from the value-initialisation.
  loaded.complete = library.take("zip_open", f.open) && library.take("zip_close", f.close) &&
                    library.take("zip_discard", f.discard) && library.take("zip_strerror", f.strerror) &&
                    library.take("zip_source_buffer", f.source_buffer) &&
                    library.take("zip_source_free", f.source_free) && library.take("zip_file_add", f.file_add) &&
                    library.take("zip_set_file_compression", f.set_file_compression);
  loaded.error = library.error();
  return loaded;
}

}  // namespace

const ZipLibrary* zip_library(const char** why) {
  // A failed load is kept too: later calls return nullptr without trying again.
  static const Loaded loaded = load();
  if (!loaded.complete) {
    // The text belongs to the static, so it outlives the call; on success `why` is left untouched.
    if (why != nullptr) *why = loaded.error.c_str();
    return nullptr;
  }
  return &loaded.functions;
}

}  // namespace oxlan::gate_probe::detail
