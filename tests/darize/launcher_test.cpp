/*
 * Checks the desktop launcher from its composed text up to a real `oxlan setup` run. The content
 * tests compare `compose_launcher` and its quoting helpers with exact text, and
 * `read_exec_argument` undoes the desktop-entry quoting so that each written path must also read
 * back unchanged. One test goes further and has bash run a composed script. The rest cover which
 * program path a launcher names and what `setup` prints, writes and returns in a temporary HOME.
 */
#include "darize_cli/launcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/process.hpp"
#include "proc_control/spawn.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::built_program;
using oxlan::testing::run_program;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

// How a desktop-entry reader turns an Exec argument back into the program path: the string
// escapes of the value first, then the argument's quoting.
std::string read_exec_argument(const std::string& value) {
  std::string unescaped;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is. Four backslashes
    // in the value become two here, and the quoting pass below makes them one.
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
    } else {
      unescaped += value[i];
    }
  }
  std::string argument;
  const bool quoted = !unescaped.empty() && unescaped.front() == '"';
  const std::size_t begin = quoted ? 1 : 0;
  // Leaves out the closing quote. A value that is a lone quote gives begin 1 and end 0, so the
  // loop below never runs.
  const std::size_t end = quoted ? unescaped.size() - 1 : unescaped.size();
  if (quoted) {
    EXPECT_EQ(unescaped.back(), '"') << value;
  }
  for (std::size_t i = begin; i < end; ++i) {
    if (quoted && unescaped[i] == '\\' && i + 1 < end) {
      argument += unescaped[++i];
    } else if (unescaped[i] == '%' && i + 1 < end && unescaped[i + 1] == '%') {
      argument += unescaped[++i];
    } else {
      // The reader is strict: a reserved character outside quotes fails the test, so a path that
      // needed quoting and did not get it cannot pass by reading back correctly.
      EXPECT_FALSE(!quoted && std::string(" \t\n\"'\\$`;|&<>").find(unescaped[i]) != std::string::npos) << value;
      argument += unescaped[i];
    }
  }
  return argument;
}

TEST(LauncherContentTest, EachSystemGetsItsFixedLines) {
  const fs::path program = "/usr/local/bin/oxlan";
  const LauncherFile desktop = compose_launcher(LauncherSystem::kOther, program);
  EXPECT_EQ(desktop.name, "Oxlan Darize.desktop");
  EXPECT_TRUE(desktop.executable);
  EXPECT_EQ(desktop.content,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Oxlan Darize\n"
            "Comment=AI agent security runtime\n"
            "Exec=/usr/local/bin/oxlan ui\n"
            "Terminal=true\n"
            "Categories=Utility;Security;\n");

  const LauncherFile script = compose_launcher(LauncherSystem::kMacOS, program);
  EXPECT_EQ(script.name, "Oxlan Darize.command");
  EXPECT_TRUE(script.executable);
  EXPECT_EQ(script.content, "#!/bin/bash\n# Oxlan Darize — AI agent security\n'/usr/local/bin/oxlan' ui\n");

  // Batch text differs from the others: its lines end in CRLF, the path stands in double quotes,
  // and no execute permission is asked for.
  const LauncherFile batch = compose_launcher(LauncherSystem::kWindows, "C:\\Program Files\\Oxlan\\oxlan.exe");
  EXPECT_EQ(batch.name, "Oxlan Darize.bat");
  EXPECT_FALSE(batch.executable);
  EXPECT_EQ(batch.content, "@echo off\r\ntitle Oxlan Darize\r\n\"C:\\Program Files\\Oxlan\\oxlan.exe\" ui\r\n");
  // In a batch file a single percent sign can start a variable, so a literal one is doubled.
  EXPECT_EQ(batch_quote("C:\\100%\\oxlan.exe"), "\"C:\\100%%\\oxlan.exe\"");
}

// Special characters in quotes carry two layers of escaping. The quote in `a"b` first gets one
// backslash for the argument's quoting, then that backslash is doubled for the string value. A
// percent sign is doubled but needs no quotes by itself.
TEST(LauncherContentTest, ExecArgumentKeepsAnyPathOneWord) {
  struct Case {
    std::string path;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/oxlan", "/usr/local/bin/oxlan"},
      {"/opt/my apps/oxlan", "\"/opt/my apps/oxlan\""},
      {"/opt/a\"b/oxlan", "\"/opt/a\\\\\"b/oxlan\""},
      {"/opt/it's/oxlan", "\"/opt/it's/oxlan\""},
      {"/opt/$HOME/oxlan", "\"/opt/\\\\$HOME/oxlan\""},
      {"/opt/`id`/oxlan", "\"/opt/\\\\`id\\\\`/oxlan\""},
      {"/opt/back\\slash/oxlan", "\"/opt/back\\\\\\\\slash/oxlan\""},
      {"/opt/100%/oxlan", "/opt/100%%/oxlan"},
      {"/opt/x;rm -rf ~/oxlan", "\"/opt/x;rm -rf ~/oxlan\""},
      {"/opt/line\nbreak/oxlan", "\"/opt/line\\nbreak/oxlan\""},
  };
  for (const Case& c : cases) {
    const std::string written = desktop_exec_argument(c.path);
    EXPECT_EQ(written, c.written) << c.path;
    // A raw newline would end the Exec line and turn the rest of the path into a line of its own.
    EXPECT_EQ(written.find('\n'), std::string::npos) << c.path;
    EXPECT_EQ(read_exec_argument(written), c.path) << written;
  }
}

TEST(LauncherContentTest, ShellScriptRunsThePathItNames) {
  const TempDir dir;
  const fs::path folder = dir / "it's a \"odd\" $folder";
  fs::create_directory(folder);
  const fs::path program =
      dir.write((fs::path(folder.filename()) / "oxlan").string(), "#!/bin/sh\necho \"ran with $*\"\n");
  // The launcher executes this file directly, so it needs the execute bit; the launcher itself is
  // handed to bash and does not.
  fs::permissions(program, fs::perms::owner_all);
  const fs::path script = dir.write("launcher.command", compose_launcher(LauncherSystem::kMacOS, program).content);
  const common::ProcessResult result = proc_control::run_process({"/bin/bash", script.string()}, {}, "/proc");
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "ran with ui\n");
}

TEST(LauncherProgramTest, FoundCommandMadeAbsoluteElseTheRunningProgram) {
  const TempDir home, proc;
  oxlan::testing::FakeWorld world(home.path(), proc.path());
  fs::create_directory(proc / "self");
  // The link stands in for the running program's own. Its target need not exist, as the expected
  // path is the link's text.
  fs::create_symlink("/opt/oxlan/bin/oxlan", proc / "self" / "exe");
  EXPECT_EQ(launcher_program_path(world.context()), fs::path("/opt/oxlan/bin/oxlan"));

  // The link is still in place here, so this also shows that a found command wins over the running
  // program.
  world.lookup.add("oxlan", "relative/bin/oxlan");
  EXPECT_EQ(launcher_program_path(world.context()), fs::current_path() / "relative/bin/oxlan");
}

TEST(LauncherTest, NamesTheOxlanFoundOnThePathQuotedAndExecutable) {
  const TempDir home;
  fs::create_directory(home / "Desktop");
  const TempDir bin;
  const fs::path folder = bin / "my \"odd' apps";
  fs::create_directory(folder);
  fs::create_symlink(built_program("oxlan"), folder / "oxlan");
  home.write(".oxlan/config.json", "{}");

  // PATH holds only the odd folder, so the launcher must name the symlink there, not the built
  // program it points to.
  const auto run = run_program("oxlan", {"setup"}, home.path(), {{"PATH", folder.string()}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "\n"
            "Desktop shortcut created!\n"
            "  Double-click Oxlan Darize on your desktop to launch.\n"
            "  (You may need to right-click → Allow Launching on some Linux desktops)\n");

  const fs::path launcher = home / "Desktop" / "Oxlan Darize.desktop";
  const std::string content = slurp(launcher);
  // The leading newline ties the match to the start of a line.
  const std::string exec_line = "\nExec=\"" + bin.path().string() + "/my \\\\\"odd' apps/oxlan\" ui\n";
  EXPECT_NE(content.find(exec_line), std::string::npos) << content;
  struct stat info {};
  ASSERT_EQ(stat(launcher.c_str(), &info), 0);
  // The mask drops the file-type bits and keeps the special permission bits, so the mode must be
  // exactly 0755.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST(LauncherTest, MissingOrUnwritableDesktopIsReportedAndSetupStillSucceeds) {
  const TempDir home;
  home.write(".oxlan/config.json", "{}");
  const auto missing = run_program("oxlan", {"setup"}, home.path());
  EXPECT_EQ(missing.exit_code, 0);
  EXPECT_EQ(missing.out, "Desktop folder not found at " + (home / "Desktop").string() + "\n");
  EXPECT_FALSE(fs::exists(home / "Desktop"));

  // Takes the name the first run must have left free: had `setup` created the folder, this write
  // could not put a file there.
  home.write("Desktop", "a file, not a folder");
  const auto not_a_folder = run_program("oxlan", {"setup"}, home.path());
  EXPECT_EQ(not_a_folder.exit_code, 0);
  // Only the start of the message is compared, since the reason after it comes from the failure
  // itself.
  EXPECT_EQ(not_a_folder.out.rfind("Could not create desktop shortcut: ", 0), 0u) << not_a_folder.out;
  EXPECT_EQ(not_a_folder.out.find("created!"), std::string::npos);
}

}  // namespace
}  // namespace oxlan::darize
