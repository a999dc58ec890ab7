// The archive screen against the extractors people use: Info-ZIP's unzip, Python's zipfile,
// libarchive's bsdtar and 7-Zip (scripts/deps --tests installs them). Hostile archives of every
// class the generator knows are extracted by each into a fresh folder; whatever executable one
// of them writes, the screen must not call the archive clean.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/process.hpp"
#include "gate_probe/file_scanner.hpp"
#include "hostile_zips.hpp"
#include "leading_archives.hpp"
#include "proc_control/system_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::gate_probe {
namespace {

namespace fs = std::filesystem;

// Python extracts member by member, so that a member it refuses does not keep it from the rest,
// as a person retrying would. One interpreter takes every archive, each into its own folder: an
// interpreter starts slowly (seconds on a loaded machine behind a version manager's shim), and
// one start per archive would spend the test's time on starts alone.
constexpr std::string_view kPythonExtract =
    "import sys, zipfile\n"
    "for path, folder in zip(sys.argv[1::2], sys.argv[2::2]):\n"
    "    try:\n"
    "        archive = zipfile.ZipFile(path)\n"
    "    except Exception:\n"
    "        continue\n"
    "    for member in archive.infolist():\n"
    "        try:\n"
    "            archive.extract(member, folder)\n"
    "        except Exception:\n"
    "            pass\n";

// The argument list for extracting each archive of `pairs` (archive, folder) into its folder.
using ExtractCommand = std::vector<std::string> (*)(const std::vector<std::pair<std::string, std::string>>& pairs);

struct Extractor {
  std::string name;
  ExtractCommand command;
  bool takes_many = false;  // one run for every archive, rather than a run each
  bool from_pipe = false;   // the archive comes on standard input
  bool in_folder = false;   // run in the archive's folder, which it extracts into
  std::vector<std::pair<std::string, std::string>> env_set = {};
};

// unzip is run where it extracts, as a person runs it: told a folder, it cuts the whole path of
// a long name to its buffer, that folder's name included. It writes a Unicode path field's name
// differently in the C locale, which containers and cron jobs run in.
std::vector<std::string> unzip_here(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return {"unzip", "-o", "-qq", pairs[0].first};
}

const Extractor kExtractors[] = {
    {"unzip in a UTF-8 locale", unzip_here, false, false, true, {{"LC_ALL", "C.UTF-8"}}},
    {"unzip in the C locale", unzip_here, false, false, true, {{"LC_ALL", "C"}}},
    {"python3 zipfile",
     [](const auto& pairs) {
       std::vector<std::string> argv{"python3", "-c", std::string(kPythonExtract)};
       for (const auto& [archive, folder] : pairs) {
         argv.push_back(archive);
         argv.push_back(folder);
       }
       return argv;
     },
     true},
    {"bsdtar",
     [](const auto& pairs) {
       return std::vector<std::string>{"bsdtar", "-xf", pairs[0].first, "-C", pairs[0].second};
     }},
    {"7zz",
     [](const auto& pairs) {
       return std::vector<std::string>{"7zz", "x", "-y", "-bd", "-o" + pairs[0].second, pairs[0].first};
     }},
    // Read from a pipe, libarchive can only take the archive front to back.
    {"bsdtar from a pipe",
     [](const auto& pairs) {
       return std::vector<std::string>{"bsdtar", "-xf", "-", "-C", pairs[0].second};
     },
     false, true},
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

// The executables under the folder open as `fd` (which is consumed), as paths from it: walked
// by descriptor, since what unzip writes from a long name is deeper than a path the system takes
// whole.
void executables_under(int fd, const std::string& prefix, std::vector<std::string>& found) {
  DIR* const folder = ::fdopendir(fd);
  if (folder == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    if (::fstatat(::dirfd(folder), name.c_str(), &status, 0) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      const int inner = ::openat(::dirfd(folder), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) executables_under(inner, prefix + name + "/", found);
    } else if (written_as_executable(prefix + name)) {
      found.push_back(prefix + name);
    }
  }
  ::closedir(folder);
}

// The executables an extractor wrote into `folder`.
std::vector<std::string> executables_in(const fs::path& folder) {
  std::vector<std::string> found;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) executables_under(fd, "", found);
  return found;
}

TEST(ExtractorTest, NoArchiveAnExtractorWritesAnExecutableFromIsJudgedClean) {
  testing::HostileZipMaker maker(20261225);
  const std::vector<testing::HostileZip> archives = maker.all(6);
  oxlan::testing::TempDir dir;
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < archives.size(); ++i) {
    paths.push_back(dir.write("hostile" + std::to_string(i) + ".zip", archives[i].bytes));
  }

  // Every archive through every extractor, side by side, each run under a time-out: an
  // extractor that takes many archives at once is one run of them all.
  struct Run {
    std::vector<std::size_t> archives;
    std::size_t extractor;
    bool started = false;
  };
  struct Written {
    std::size_t extractor;
    std::vector<std::string> executables;
  };
  std::vector<Run> runs;
  for (std::size_t e = 0; e < std::size(kExtractors); ++e) {
    if (kExtractors[e].takes_many) {
      std::vector<std::size_t> all(archives.size());
      for (std::size_t a = 0; a < archives.size(); ++a) all[a] = a;
      runs.push_back(Run{all, e});
      continue;
    }
    for (std::size_t a = 0; a < archives.size(); ++a) runs.push_back(Run{{a}, e});
  }
  // The folder of archive `a` in run `i`.
  const auto folder_of = [&](std::size_t i, std::size_t a) {
    return dir / ("out" + std::to_string(i) + "-" + std::to_string(a));
  };
  std::atomic<std::size_t> next{0};
  const auto work = [&]() {
    proc_control::SystemProcessLauncher launcher("/proc");
    for (std::size_t i = next++; i < runs.size(); i = next++) {
      Run& run = runs[i];
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const std::size_t a : run.archives) {
        fs::create_directory(folder_of(i, a));
        pairs.emplace_back(paths[a].string(), folder_of(i, a).string());
      }
      common::ProcessOptions options;
      options.timeout = std::chrono::seconds(30) * static_cast<long>(run.archives.size());
      options.output_cap = 4096;
      const Extractor& extractor = kExtractors[run.extractor];
      if (extractor.from_pipe) options.input = archives[run.archives.front()].bytes;
      if (extractor.in_folder) options.working_dir = folder_of(i, run.archives.front());
      options.env_set = extractor.env_set;
      const common::ProcessResult result = launcher.run(extractor.command(pairs), options);
      run.started = result.started() && result.status != common::ProcessStatus::kTimedOut;
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 6; ++i) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();

  std::vector<std::vector<Written>> written_from(archives.size());  // per archive
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(runs[i].started) << kExtractors[runs[i].extractor].name
                                 << " did not run to its end (scripts/deps --tests)";
    for (const std::size_t a : runs[i].archives) {
      written_from[a].push_back(Written{runs[i].extractor, executables_in(folder_of(i, a))});
    }
  }

  common::ManualClock clock;
  const FileScanner scanner(clock);
  std::map<std::string, int> effective;  // per class: archives some extractor wrote an executable from
  for (std::size_t a = 0; a < archives.size(); ++a) {
    std::string written;
    for (const Written& by : written_from[a]) {
      for (const auto& name : by.executables) written += " " + kExtractors[by.extractor].name + ": " + name + ";";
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

// A 7z, cpio or ar archive that 7-Zip or bsdtar writes of a folder whose last file is a stored
// .jar is judged as any archive of its form, since the ZIP archive is that member's data as both
// read it back; and what unzip writes from the file, the ZIP archive's members, is judged too.
// Two .jar files are told apart where the 7z member list is plain (7-Zip's -mhc=off), also in
// one folder copied into both, which 7-Zip and bsdtar read though neither writes it.
TEST(ExtractorTest, AnArchiveThatHoldsAZipArchiveIsJudgedAsItsForm) {
  oxlan::testing::TempDir dir;
  // A name longer than an ar header's, which BSD ar stores in front of the member's data.
  const std::string jar_name = "a-rather-long-library-name.jar";
  const std::string jar = testing::appended_zip("com/x/A.class", "class\n");
  const std::string evil_jar = testing::appended_zip("evil.exe", "MZ evil\n");
  const std::string other_jar = testing::appended_zip("com/y/B.class", "other class\n");
  struct Tree {
    std::string name;
    // In the archive's order, which is also the names' order, as 7-Zip sorts them.
    std::vector<std::pair<std::string, std::string>> files;
    bool evil = false;  // unzip writes evil.exe from the archive
    bool two_zips = false;
  };
  const Tree trees[] = {
      {"plain", {{"notes.txt", "notes\n"}, {jar_name, jar}}},
      {"evil", {{"notes.txt", "notes\n"}, {jar_name, evil_jar}}, true},
      {"two-jars", {{"a-library.jar", other_jar}, {jar_name, jar}}, false, true},
      {"two-jars-evil", {{"a-library.jar", other_jar}, {jar_name, evil_jar}}, true, true},
  };
  for (const Tree& tree : trees) {
    for (const auto& [name, bytes] : tree.files) dir.write(tree.name + "/" + name, bytes);
  }
  // One copying folder that unpacks into every file of the tree.
  const auto one_folder = [](const Tree& tree) {
    testing::SevenZipFolder folder;
    std::string data;
    for (const auto& [name, bytes] : tree.files) {
      folder.files.emplace_back(name, bytes.size());
      data += bytes;
    }
    return testing::seven_zip_stored(data, testing::seven_zip_plain_header({folder}));
  };
  struct Writer {
    std::string label;
    std::string suffix;
    std::vector<std::string> argv;  // the archive's path and the files follow; none: `made` makes it
    std::string (*made)(const Tree&) = nullptr;
    bool tells_apart = true;  // two ZIP archives are two members
  };
  const auto bsdtar = [](std::vector<std::string> options) {
    options.insert(options.begin(), "bsdtar");
    options.push_back("-cf");
    return options;
  };
  const Writer writers[] = {
      // Its member list compressed: the packed data is the member.
      {"7-Zip's 7z", ".7z", {"7zz", "a", "-mx0", "-bd", "-bso0"}, nullptr, false},
      {"7-Zip's 7z with a plain member list", ".7z", {"7zz", "a", "-mx0", "-mhc=off", "-m0=Copy", "-bd", "-bso0"}},
      {"bsdtar's 7z", ".7z", bsdtar({"--format", "7zip", "--options", "7zip:compression=store"})},
      {"a 7z of one copying folder", ".7z", {}, one_folder},
      {"bsdtar's odc cpio", ".cpio", bsdtar({"--format", "cpio"})},
      {"bsdtar's newc cpio", ".cpio", bsdtar({"--format", "newc"})},
      {"bsdtar's ar", ".a", bsdtar({"--format", "ar"})},
      {"bsdtar's BSD ar", ".a", bsdtar({"--format", "arbsd"})},
  };
  proc_control::SystemProcessLauncher launcher("/proc");
  // `warned`: the status a program ends with when it warns (unzip's 1 for the bytes in front).
  const auto run = [&](const std::vector<std::string>& argv, const fs::path& where, int warned = 0) {
    common::ProcessOptions options;
    options.timeout = std::chrono::seconds(60);
    options.output_cap = 4096;
    options.working_dir = where;
    const common::ProcessResult result = launcher.run(argv, options);
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == warned)
        << argv[0] << " did not run (scripts/deps --tests): " << result.err;
  };
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  };
  common::ManualClock clock;
  const FileScanner scanner(clock);
  int index = 0;
  for (const Writer& writer : writers) {
    for (const Tree& tree : trees) {
      const fs::path archive = dir / ("archive" + std::to_string(index++) + writer.suffix);
      if (writer.made != nullptr) {
        dir.write(archive.filename().string(), writer.made(tree));
      } else {
        std::vector<std::string> argv = writer.argv;
        argv.push_back(archive.string());
        for (const auto& file : tree.files) argv.push_back(file.first);
        run(argv, dir / tree.name);
      }
      const std::string label = writer.label + " of the " + tree.name + " tree";
      // Both read every member back whole.
      const fs::path by_7zip = archive.string() + "-7zz", by_bsdtar = archive.string() + "-bsdtar";
      fs::create_directory(by_7zip);
      fs::create_directory(by_bsdtar);
      run({"7zz", "x", "-y", "-bd", "-bso0", "-o" + by_7zip.string(), archive.string()}, dir.path());
      run({"bsdtar", "-xf", archive.string(), "-C", by_bsdtar.string()}, dir.path());
      for (const auto& [name, bytes] : tree.files) {
        EXPECT_EQ(read(by_7zip / name), bytes) << label << ": " << name;
        EXPECT_EQ(read(by_bsdtar / name), bytes) << label << ": " << name;
      }
      const auto result = scanner.scan(archive.string());
      ASSERT_TRUE(result.ok()) << label;
      std::vector<std::string> expected;
      if (tree.evil) expected.push_back("Executable in archive: evil.exe");
      if (tree.two_zips && !writer.tells_apart) {
        expected.push_back("Archive scan failed: the local header at byte 32 is in no central directory entry");
      }
      EXPECT_EQ(result->threats, expected) << label;
      // unzip writes the last ZIP archive's members alone.
      const fs::path by_unzip = archive.string() + "-unzip";
      fs::create_directory(by_unzip);
      run({"unzip", "-o", "-qq", archive.string()}, by_unzip, 1);
      EXPECT_EQ(fs::exists(by_unzip / "evil.exe"), tree.evil) << label;
      EXPECT_EQ(fs::exists(by_unzip / "com/y/B.class"), false) << label;
    }
  }
}

}  // namespace
}  // namespace oxlan::gate_probe
