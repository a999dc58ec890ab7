// The archive screen against the extractors people use: Info-ZIP's unzip, Python's zipfile,
// libarchive's bsdtar and 7-Zip (scripts/deps --tests installs them). Hostile archives of every
// class the generator knows are extracted by each into a fresh folder; whatever executable one
// of them writes, the screen must not call the archive clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "gate_probe/file_scanner.hpp"
#include "hostile_zips.hpp"
#include "proc_control/system_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::gate_probe {
namespace {

namespace fs = std::filesystem;

struct Extractor {
  std::string name;
  // The argument list for extracting `archive` into `folder`.
  std::vector<std::string> (*command)(const std::string& archive, const std::string& folder);
};

// Python extracts member by member, so that a member it refuses does not keep it from the rest,
// as a person retrying would.
constexpr std::string_view kPythonExtract =
    "import sys, zipfile\n"
    "archive = zipfile.ZipFile(sys.argv[1])\n"
    "for member in archive.infolist():\n"
    "    try:\n"
    "        archive.extract(member, sys.argv[2])\n"
    "    except Exception:\n"
    "        pass\n";

const Extractor kExtractors[] = {
    {"unzip", [](const std::string& a,
                 const std::string& f) { return std::vector<std::string>{"unzip", "-o", "-qq", a, "-d", f}; }},
    {"python3 zipfile",
     [](const std::string& a, const std::string& f) {
       return std::vector<std::string>{"python3", "-c", std::string(kPythonExtract), a, f};
     }},
    {"bsdtar",
     [](const std::string& a, const std::string& f) {
       return std::vector<std::string>{"bsdtar", "-xf", a, "-C", f};
     }},
    {"7zz", [](const std::string& a,
               const std::string& f) { return std::vector<std::string>{"7zz", "x", "-y", "-bd", "-o" + f, a}; }},
};

// Whether Windows would write `name` as a file whose suffix runs programs: "\" separates folders
// as "/" does, and trailing dots and blanks are dropped.
bool written_as_executable(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty()) {
    const std::size_t slash = name.rfind('/');
    std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
    while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
    if (!last.empty()) {
      const std::size_t dot = last.rfind('.');
      if (dot == std::string::npos || dot == 0) return false;
      std::string suffix = last.substr(dot);
      for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return std::find(BLOCKED_EXTENSIONS.begin(), BLOCKED_EXTENSIONS.end(), suffix) != BLOCKED_EXTENSIONS.end();
    }
    if (slash == std::string::npos) return false;
    name.resize(slash);
  }
  return false;
}

// The executables an extractor wrote into `folder`.
std::vector<std::string> executables_in(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory(error)) continue;
    const std::string relative = fs::relative(it->path(), folder, error).string();
    if (written_as_executable(relative)) found.push_back(relative);
  }
  return found;
}

TEST(ExtractorTest, NoArchiveAnExtractorWritesAnExecutableFromIsJudgedClean) {
  testing::HostileZipMaker maker(20261216);
  const std::vector<testing::HostileZip> archives = maker.all(6);
  oxlan::testing::TempDir dir;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    paths.push_back(dir.write("hostile" + std::to_string(i) + ".zip", archives[i].bytes));
  }

  // Every archive through every extractor, side by side, each run under a time-out.
  struct Run {
    std::size_t archive;
    std::size_t extractor;
    bool started = false;
    std::vector<std::string> executables;
  };
  std::vector<Run> runs;
  for (std::size_t a = 0; a < archives.size(); ++a) {
    for (std::size_t e = 0; e < std::size(kExtractors); ++e) runs.push_back(Run{a, e, false, {}});
  }
  std::atomic<std::size_t> next{0};
  const auto work = [&]() {
    proc_control::SystemProcessLauncher launcher("/proc");
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(30);
    options.output_cap = 4096;
    for (std::size_t i = next++; i < runs.size(); i = next++) {
      Run& run = runs[i];
      const fs::path folder = dir / ("out" + std::to_string(i));
      fs::create_directory(folder);
      const common::ProcessResult result =
          launcher.run(kExtractors[run.extractor].command(paths[run.archive].string(), folder.string()), options);
      run.started = result.started() && result.status != common::ProcessStatus::kTimedOut;
      run.executables = executables_in(folder);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();

  common::ManualClock clock;
  const FileScanner scanner(clock);
  std::map<std::string, int> effective;  // per class: archives some extractor wrote an executable from
  for (const Run& run : runs) {
    ASSERT_TRUE(run.started) << kExtractors[run.extractor].name << " did not run to its end (scripts/deps --tests)";
  }
  for (std::size_t a = 0; a < archives.size(); ++a) {
    std::string written;
    for (const Run& run : runs) {
      if (run.archive != a) continue;
      for (const auto& name : run.executables) written += " " + kExtractors[run.extractor].name + ": " + name + ";";
    }
    effective[archives[a].kind] += 0;
    if (written.empty()) continue;
    ++effective[archives[a].kind];
    const auto result = scanner.scan(paths[a].string());
    ASSERT_TRUE(result.ok());
    std::string findings;
    for (const auto& finding : result->threats) findings += " [" + finding + "]";
    EXPECT_EQ(result->threat_level, ThreatLevel::kMalicious)
        << archives[a].kind << " (" << paths[a].filename() << "), written:" << written << " findings:" << findings;
  }
  // Every class fools some extractor at least once, or the test shows nothing for it.
  for (const auto& [kind, count] : effective) EXPECT_GT(count, 0) << kind;
}

}  // namespace
}  // namespace oxlan::gate_probe
