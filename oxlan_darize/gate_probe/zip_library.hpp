#pragma once
// libzip, loaded the first time an archive is listed or written rather than at every start of
// the program: most runs never meet an archive, and the library brings its own dependencies.

#include <zip.h>

namespace oxlan::gate_probe::detail {

struct ZipLibrary {
  decltype(&::zip_open) open;
  decltype(&::zip_open_from_source) open_from_source;
  decltype(&::zip_close) close;
  decltype(&::zip_discard) discard;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_error_init) error_init;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_source_filep_create) source_filep_create;
  decltype(&::zip_source_buffer) source_buffer;
  decltype(&::zip_source_free) source_free;
  decltype(&::zip_file_add) file_add;
  decltype(&::zip_set_file_compression) set_file_compression;
  decltype(&::zip_get_num_entries) get_num_entries;
  decltype(&::zip_stat_init) stat_init;
  decltype(&::zip_stat_index) stat_index;
};

// The library's functions, loaded once; nullptr (with the loader's message in `why`, when
// given) where it cannot be loaded.
const ZipLibrary* zip_library(const char** why = nullptr);

}  // namespace oxlan::gate_probe::detail
