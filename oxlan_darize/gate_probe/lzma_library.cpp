/*
 * Looks up five liblzma decoding functions by name at run time and hands them out as one table,
 * all or nothing.
 */
#include "gate_probe/lzma_library.hpp"

#include "common/shared_library.hpp"

namespace oxlan::gate_probe::detail {
namespace {

// Named apart from libzip's loader, with which a unity build joins this file.
struct LoadedLzma {
  LzmaLibrary functions{};
  bool complete = false;
};

LoadedLzma load_lzma() {
  LoadedLzma loaded;
  common::SharedLibrary library(OXLAN_LIBLZMA_SONAME);
  LzmaLibrary& f = loaded.functions;
  // Stops at the first name not found, so the later pointers stay null.
  loaded.complete = library.take("lzma_properties_decode", f.properties_decode) &&
                    library.take("lzma_raw_decoder_memusage", f.raw_decoder_memusage) &&
                    library.take("lzma_raw_decoder", f.raw_decoder) && library.take("lzma_code", f.code) &&
                    library.take("lzma_end", f.end);
  return loaded;
}

}  // namespace

const LzmaLibrary* lzma_library() {
  // Concurrent first calls wait for one load; a failed one is kept too and never retried.
  static const LoadedLzma loaded = load_lzma();
  return loaded.complete ? &loaded.functions : nullptr;
}

}  // namespace oxlan::gate_probe::detail
