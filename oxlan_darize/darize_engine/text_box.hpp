#pragma once
// The framed boxes of the console (the status box, the wizard's boxes): double-line frames of
// 42 "═" between their corners. Their text lines are not all as wide as the frame (43 to 47
// characters occur); each is printed as it stands, never padded to the frame.

#include <cstddef>
#include <string>
#include <string_view>

namespace oxlan::darize {

// "╔═…═╗", "╠═…═╣" and "╚═…═╝", each with its line break.
std::string box_top();
std::string box_divider();
std::string box_bottom();

// `text` with blanks before it up to `characters` characters (a longer text stays whole).
std::string right_aligned(std::string_view text, std::size_t characters);

}  // namespace oxlan::darize
