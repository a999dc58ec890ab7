#pragma once
// The desktop launcher that starts the dashboard (`oxlan ui`) with a double-click: a batch file
// on Windows, a shell script on macOS and a desktop entry everywhere else.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/context.hpp"

namespace oxlan::darize {

enum class LauncherSystem { kWindows, kMacOS, kOther };

// The system this program was built for.
LauncherSystem current_launcher_system();

// One launcher file: its name in the desktop folder, its whole content, and whether it gets
// the executable mode 0755.
struct LauncherFile {
  std::string name;
  std::string content;
  bool executable = false;
};

// The program path as one argument of a desktop entry's Exec key: quoted and escaped when it
// holds a reserved character, so a path with blanks or quotes stays one word and runs nothing else.
std::string desktop_exec_argument(std::string_view path);
// The program path as one word of a POSIX shell script, in single quotes.
std::string shell_single_quote(std::string_view path);
// The program path as one word of a batch file, in double quotes with "%" doubled.
std::string batch_quote(std::string_view path);

// The launcher of `system` that runs `program` with "ui".
LauncherFile compose_launcher(LauncherSystem system, const std::filesystem::path& program);

// The `oxlan` command the context's look-up finds (made absolute), else the running program.
std::filesystem::path launcher_program_path(const common::Context& context);

// Writes the launcher of `system` into the Desktop folder of the context's home and reports the
// outcome on `out`; answers true when the file was written with its mode.
bool install_desktop_launcher(const common::Context& context, LauncherSystem system, std::ostream& out);

}  // namespace oxlan::darize
