/*
 * Settles once per process whether output carries colour codes and hands out the codes to match.
 * init_console has to run before the first call of use_color or palette: those two pass no
 * environment, so an earlier call would fix the answer at off for good.
 */
#include "common/console.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace oxlan::common {

namespace {

bool env_non_empty(const Environment& environment, std::string_view name) {
  const std::optional<std::string> value = environment.get(name);
  return value.has_value() && !value->empty();
}

// The colour decision: taken by the first of init_console and use_color, never changed after.
struct ColourChoice {
  std::once_flag once;
  bool on = false;
};

ColourChoice& colour_choice() {
  static ColourChoice choice;
  return choice;
}

bool decide_colour(const Environment* environment) {
  ColourChoice& choice = colour_choice();
  // call_once makes threads that arrive together wait until the choice is stored, so the plain
  // bool can be read afterwards without a lock.
  std::call_once(choice.once, [&] { choice.on = environment != nullptr && colors_supported(*environment); });
  return choice.on;
}

}  // namespace

void fix_stdout_encoding() {
#ifdef _WIN32
  SetConsoleOutputCP(CP_UTF8);
#endif
  // Elsewhere the program writes UTF-8 bytes as they are: nothing to switch.
}

bool colors_supported(const Environment& environment) {
  // Asked first, so NO_COLOR wins when both variables are set. An empty value counts as unset:
  // with NO_COLOR="" and FORCE_COLOR="1" colour is on.
  if (env_non_empty(environment, "NO_COLOR")) return false;
  if (env_non_empty(environment, "FORCE_COLOR")) return true;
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
  return decide_colour(nullptr);
}

const Palette& palette() {
  static const Palette colours = [] {
    if (!use_color()) return Palette{};
    const std::string esc = "\x1b";
    return Palette{esc + "[32m", esc + "[33m", esc + "[31m", esc + "[36m", esc + "[1m", esc + "[2m", esc + "[0m"};
  }();
  return colours;
}

void init_console(const Environment& environment) {
  fix_stdout_encoding();
  decide_colour(&environment);
  (void)palette();
}

}  // namespace oxlan::common
