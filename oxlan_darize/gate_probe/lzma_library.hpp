#pragma once
// liblzma, loaded the first time a 7z archive's compressed member list is read rather than at
// every start of the program: most runs never meet one.

#include <lzma.h>

namespace oxlan::gate_probe::detail {

struct LzmaLibrary {
  decltype(&::lzma_properties_decode) properties_decode;
  decltype(&::lzma_raw_decoder_memusage) raw_decoder_memusage;
  decltype(&::lzma_raw_decoder) raw_decoder;
  decltype(&::lzma_code) code;
  decltype(&::lzma_end) end;
};

// The library's functions, loaded once; nullptr where it cannot be loaded.
const LzmaLibrary* lzma_library();

}  // namespace oxlan::gate_probe::detail
