/*
 * Builds the box borders through one shared frame helper, and left-pads text.
 */
#include "darize_engine/text_box.hpp"

#include "common/text.hpp"

namespace oxlan::darize {

namespace {

constexpr std::size_t kFrameWidth = 42;

std::string frame(std::string_view left, std::string_view right) {
  std::string line(left);
  // Appended as a string, since the character takes several bytes in UTF-8.
  for (std::size_t i = 0; i < kFrameWidth; ++i) line += "\u2550";
  line += right;
  line += '\n';
  return line;
}

}  // namespace

std::string box_top() {
  return frame("\u2554", "\u2557");
}

std::string box_divider() {
  return frame("\u2560", "\u2563");
}

std::string box_bottom() {
  return frame("\u255A", "\u255D");
}

std::string right_aligned(std::string_view text, std::size_t characters) {
  const std::size_t length = common::text::length(text);
  // Compared first because the unsigned difference would wrap: 5 characters in 8 get 3 blanks, 9
  // get none.
  std::string line(length < characters ? characters - length : 0, ' ');
  line += text;
  return line;
}

}  // namespace oxlan::darize
