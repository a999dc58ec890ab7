#include "common/console.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace oxlan::common {

namespace {

bool env_non_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

void fix_stdout_encoding() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
  // Elsewhere the program writes UTF-8 bytes as they are: nothing to switch.
}

bool colors_supported() {
  if (env_non_empty("NO_COLOR")) return false;
  if (env_non_empty("FORCE_COLOR")) return true;
#ifdef _WIN32
  HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  GetConsoleMode(handle, &mode);
  SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  return true;
#else
  return isatty(STDOUT_FILENO) == 1;
#endif
}

bool use_color() {
  static const bool decided = colors_supported();
  return decided;
}

const Palette& palette() {
  static const Palette colours = [] {
    if (!use_color()) return Palette{};
    const std::string esc = "\x1b";
    return Palette{esc + "[32m", esc + "[33m", esc + "[31m", esc + "[36m", esc + "[1m", esc + "[2m", esc + "[0m"};
  }();
  return colours;
}

void init_console() {
  fix_stdout_encoding();
  (void)palette();
}

}  // namespace oxlan::common
