/*
 * Builds a small start file for the dashboard and puts it in the user's Desktop folder. The target
 * system is chosen at compile time, but is then passed along as a value, so the text for any
 * system can be composed on any build. The program path is looked up first, quoted by the rules of
 * the file format that will hold it, and placed before the word "ui"; the result is then written
 * atomically. Failures are reported as text on the output stream and as a false result, not as
 * exceptions of this code's own.
 */
#include "darize_cli/launcher.hpp"

#include <iostream>
#include <optional>
#include <system_error>

#include "common/console.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "darize_cli/handlers.hpp"

namespace oxlan::darize {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLauncherName = "Oxlan Darize";

// Characters that make a desktop entry split or reinterpret an unquoted Exec argument.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";

// On Linux the "exe" link under the given proc root names the running binary. Elsewhere, or when
// the link cannot be read, the bare name is answered, which leaves the search to whatever starts
// the launcher.
fs::path running_program(const fs::path& proc_root) {
#if defined(__linux__)
  std::error_code error;
  fs::path self = fs::read_symlink(proc_root / "self" / "exe", error);
  if (!error && !self.empty()) return self;
#else
  (void)proc_root;
#endif
  return fs::path("oxlan");
}

}  // namespace

LauncherSystem current_launcher_system() {
#if defined(_WIN32)
  return LauncherSystem::kWindows;
#elif defined(__APPLE__)
  return LauncherSystem::kMacOS;
#else
  return LauncherSystem::kOther;
#endif
}

// Works in two passes, and their order matters: quoting first, string escapes second. For /a$b the
// first pass gives "/a\$b" and the second doubles the backslash, giving "/a\\$b". A backslash in
// the path therefore ends up as four.
std::string desktop_exec_argument(std::string_view path) {
  // An empty path is quoted as well, so that it still stands as an argument. "%" is not in the
  // reserved set: /opt/50% stays unquoted and becomes /opt/50%%.
  const bool needs_quotes = path.empty() || path.find_first_of(kExecReserved) != std::string_view::npos;
  std::string argument;
  if (needs_quotes) argument += '"';
  for (const char c : path) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    // A lone "%" would be taken for a field code.
    if (c == '%') argument += '%';
    argument += c;
  }
  if (needs_quotes) argument += '"';
  // Readers undo the string escapes of the key's value before they unquote, so those come last.
  std::string value;
  value.reserve(argument.size());
  for (const char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string shell_single_quote(std::string_view path) {
  std::string word = "'";
  for (const char c : path) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
      // added, and the word reopened: it's becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

std::string batch_quote(std::string_view path) {
  std::string word = "\"";
  for (const char c : path) {
    // cmd expands %NAME% inside double quotes too.
    if (c == '%') word += '%';
    word += c;
  }
  word += '"';
  return word;
}

LauncherFile compose_launcher(LauncherSystem system, const fs::path& program) {
  const std::string path = program.string();
  LauncherFile file;
  // There is no default case: a new LauncherSystem value without a case here would yield a file
  // with an empty name and empty content.
  switch (system) {
    case LauncherSystem::kWindows:
      file.name = std::string(kLauncherName) + ".bat";
      file.content = "@echo off\r\ntitle Oxlan Darize\r\n" + batch_quote(path) + " ui\r\n";
      file.executable = false;
      break;
    case LauncherSystem::kMacOS:
      file.name = std::string(kLauncherName) + ".command";
      file.content = "#!/bin/bash\n# Oxlan Darize \u2014 AI agent security\n" + shell_single_quote(path) + " ui\n";
      file.executable = true;
      break;
    case LauncherSystem::kOther:
      file.name = std::string(kLauncherName) + ".desktop";
      file.content =
          "[Desktop Entry]\n"
          "Type=Application\n"
          "Name=Oxlan Darize\n"
          "Comment=AI agent security runtime\n"
          "Exec=" +
          desktop_exec_argument(path) +
          " ui\n"
          "Terminal=true\n"
          "Categories=Utility;Security;\n";
      file.executable = true;
      break;
  }
  return file;
}

fs::path launcher_program_path(const common::Context& context) {
  if (const std::optional<fs::path> found = context.lookup.find("oxlan")) {
    // A relative PATH entry would leave a launcher that only works from one folder.
    std::error_code error;
    fs::path absolute = fs::absolute(*found, error);
    // When the path cannot be made absolute, the one found is used as it is.
    return error ? *found : absolute;
  }
  return running_program(context.proc_root);
}

bool install_desktop_launcher(const common::Context& context, LauncherSystem system, std::ostream& out) {
  const fs::path desktop = context.paths.home() / "Desktop";
  const common::Palette& colors = common::palette();
  std::error_code error;
  // With an error code given, a folder that cannot be examined also counts as not found, and
  // nothing is created.
  if (!fs::exists(desktop, error)) {
    out << colors.yellow << "Desktop folder not found at " << common::text::escape_control(desktop.string())
        << colors.reset << std::endl;
    return false;
  }
  const LauncherFile file = compose_launcher(system, launcher_program_path(context));
  const fs::path target = desktop / file.name;
  // Windows keeps the usual file mode; elsewhere the launcher must be executable to start.
  const mode_t mode = file.executable ? 0755 : 0644;
  const common::Expected<void> written = common::write_file_atomic(target, file.content, mode);
  if (!written) {
    out << colors.yellow << "Could not create desktop shortcut: " << common::text::escape_control(written.error())
        << colors.reset << std::endl;
    return false;
  }
  out << "\n"
      << colors.green << "Desktop shortcut created!" << colors.reset << "\n"
      << "  Double-click " << colors.bold << "Oxlan Darize" << colors.reset << " on your desktop to launch.\n";
  if (system == LauncherSystem::kOther) {
    out << "  " << colors.dim << "(You may need to right-click \u2192 Allow Launching on some Linux desktops)"
        << colors.reset << "\n";
  }
  out.flush();
  return true;
}

// The status is 0 even when no launcher was written; the printed message is the only sign of that.
int create_desktop_shortcut(const common::Context& context) {
  install_desktop_launcher(context, current_launcher_system(), std::cout);
  return 0;
}

}  // namespace oxlan::darize
