#pragma once
// The framed boxes of the console (the status box, the wizard's boxes): double-line frames
// whose rows are padded by the columns a terminal gives their text, so the right border stands
// straight whatever wide characters or emoji a row holds.

#include <cstddef>
#include <string>
#include <string_view>

namespace oxlan::darize {

// Columns between the two bars of every box.
inline constexpr std::size_t kBoxInnerWidth = 42;

// "╔═…═╗", "╠═…═╣" and "╚═…═╝", each with its line break.
std::string box_top();
std::string box_divider();
std::string box_bottom();

// "║", the content, blanks up to the inner width, "║" and a line break. A content wider than
// the box is written whole (the row is then wider).
std::string box_row(std::string_view content);

// A row with `label` on the left and `value` right-aligned, two blanks before the bar.
std::string box_pair(std::string_view label, std::string_view value);

// `text` with blanks before it up to `columns` terminal columns (a wider text stays whole).
std::string align_right(std::string_view text, std::size_t columns);

}  // namespace oxlan::darize
