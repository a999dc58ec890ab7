// The sweep of the cgroups below a run's own, on folders of an ordinary file system, which it walks
// as it walks a cgroup hierarchy: its bounds, and what it never enters.
#include "proc_control/cgroups_below.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace oxlan::proc_control {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::TempDir;

constexpr BelowSweep kRemoving{.v2 = true, .remove = true};

BelowSwept sweep_of(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const BelowSwept swept = sweep_below(fd, kRemoving);
  ::close(fd);
  return swept;
}

// A chain of `count` folders below `top`; the deepest.
fs::path chain(const fs::path& top, int count) {
  fs::path at = top;
  for (int i = 0; i < count; ++i) {
    at /= "n";
    fs::create_directory(at);
  }
  return at;
}

// A pass goes kSweptDepth folders deep and reaches kSweptFolders at most: a deeper chain stays
// whole (nothing below the bound can be emptied), and folders past the count are left to the
// next pass.
TEST(CgroupsBelowTest, APassStopsAtItsBounds) {
  for (const int deep : {kSweptDepth + 1, kSweptDepth + 2}) {
    SCOPED_TRACE(deep);
    TempDir top;
    const fs::path deepest = chain(top.path(), deep);
    const bool removable = deep == kSweptDepth + 1;
    EXPECT_EQ(sweep_of(top.path()).left, !removable);
    EXPECT_EQ(fs::exists(deepest), !removable);
    EXPECT_EQ(fs::exists(top.path() / "n"), !removable);
  }
  TempDir top;
  for (std::size_t i = 0; i < kSweptFolders + 10; ++i) fs::create_directory(top.path() / std::to_string(i));
  EXPECT_TRUE(sweep_of(top.path()).left);
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(top.path())) ++left;
  EXPECT_EQ(left, 10u);
  EXPECT_FALSE(sweep_of(top.path()).left);
  EXPECT_TRUE(fs::is_empty(top.path()));
}

// A link to a folder elsewhere is not followed, and a file is not taken for a folder left behind.
TEST(CgroupsBelowTest, ALinkIsNotFollowed) {
  TempDir top;
  TempDir elsewhere;
  fs::create_directory(elsewhere.path() / "kept");
  fs::create_directory_symlink(elsewhere.path(), top.path() / "link");
  fs::create_directory(top.path() / "empty");
  top.write("cgroup.procs", "");
  const BelowSwept swept = sweep_of(top.path());
  EXPECT_TRUE(fs::exists(elsewhere.path() / "kept"));
  EXPECT_FALSE(fs::exists(top.path() / "empty"));
  EXPECT_TRUE(fs::is_symlink(top.path() / "link"));
  EXPECT_FALSE(swept.left);
}

}  // namespace
}  // namespace oxlan::proc_control
