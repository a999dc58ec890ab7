#pragma once
// libzip, loaded the first time an archive is written (the demonstration's) rather than at every
// start of the program: most runs never write one, and the library brings its own dependencies.
// Archives are listed by the screen's own reader, which keeps memory bounded whatever the names.

#include <zip.h>

namespace oxlan::gate_probe::detail {

struct ZipLibrary {
  decltype(&::zip_open) open;
  decltype(&::zip_close) close;
  decltype(&::zip_discard) discard;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_source_buffer) source_buffer;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_file_add) file_add;
  decltype(&::zip_set_file_compression) set_file_compression;
};

// The library's functions, loaded once; nullptr (with the loader's message in `why`, when
// given) where it cannot be loaded.
const ZipLibrary* zip_library(const char** why = nullptr);

}  // namespace oxlan::gate_probe::detail
