#pragma once
// The lengths of the framed lines of a printed text, for every box's check.

#include <string>
#include <vector>

#include "common/text.hpp"

namespace oxlan::darize::testing {

// The characters (code points) of each line of `text` that belongs to a box (begins with a
// frame or bar character), in order.
inline std::vector<std::size_t> framed_line_lengths(const std::string& text) {
  std::vector<std::size_t> lengths;
  for (const std::string& line : common::text::split(text, "\n")) {
    for (const char* edge : {"╔", "║", "╠", "╚"}) {
      if (line.starts_with(edge)) {
        lengths.push_back(common::text::length(line));
        break;
      }
    }
  }
  return lengths;
}

}  // namespace oxlan::darize::testing
