#pragma once
// Console set-up, decided once at start-up: UTF-8 output and whether colour codes are written.

#include <string>

namespace oxlan::common {

class Environment;

// The seven colour codes; each is empty when colour is off, so printers can always frame a
// coloured piece with a code and `reset` and get plain text without colour.
struct Palette {
  std::string green, yellow, red, cyan, bold, dim, reset;
};

// Switches the console to UTF-8 where the platform needs it (Windows); no-op elsewhere.
void fix_stdout_encoding();
// NO_COLOR (non-empty) off; FORCE_COLOR (non-empty) on; Windows: on once VT mode is asked for;
// elsewhere: on exactly when stdout is a terminal.
bool colors_supported(const Environment& environment);

// Decided once, by init_console at start-up, then fixed for the process; without that
// decision (a library used on its own) there is no colour.
bool use_color();
const Palette& palette();
void init_console(const Environment& environment);

}  // namespace oxlan::common
