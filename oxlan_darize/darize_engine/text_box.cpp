#include "darize_engine/text_box.hpp"

#include "common/text.hpp"

namespace oxlan::darize {

namespace {

constexpr std::string_view kBar = "\u2551";
constexpr std::string_view kValueMargin = "  ";

std::string frame(std::string_view left, std::string_view right) {
  std::string line(left);
  for (std::size_t i = 0; i < kBoxInnerWidth; ++i) line += "\u2550";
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

std::string align_right(std::string_view text, std::size_t columns) {
  const std::size_t width = common::text::display_width(text);
  std::string line(width < columns ? columns - width : 0, ' ');
  line += text;
  return line;
}

std::string box_row(std::string_view content) {
  const std::size_t width = common::text::display_width(content);
  std::string line(kBar);
  line += content;
  line.append(width < kBoxInnerWidth ? kBoxInnerWidth - width : 0, ' ');
  line += kBar;
  line += '\n';
  return line;
}

std::string box_pair(std::string_view label, std::string_view value) {
  const std::size_t used = common::text::display_width(label) + kValueMargin.size();
  const std::size_t field = used < kBoxInnerWidth ? kBoxInnerWidth - used : 0;
  return box_row(std::string(label) + align_right(value, field) + std::string(kValueMargin));
}

}  // namespace oxlan::darize
