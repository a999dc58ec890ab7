#include "proc_info/long_paths.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/expected.hpp"
#include "proc_info/proc_files.hpp"
#include "proc_info/process_table.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_info {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::TempDir;

// Every mount's type by its id, as the kernel writes the lines: its separator found after the
// optional fields, whatever a mount point holds. Bytes other readers take for blanks (a vertical
// tab, a carriage return) are not separators in the kernel's lines; a mount listed twice cannot be
// told.
TEST(ParseMountTypes, EachMountsTypeByItsId) {
  const std::string table =
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "30 25 0:27 / /dev/shm rw,relatime - tmpfs tmpfs rw,size=24682084k\n"
      "41 27 0:40 / /mnt/a\\040b rw master:2 propagate_from:1 - fuse.sshfs host:/ rw,user_id=0\n"
      "42 27 0:41 / /mnt/x\v-\vext4\v rw - fuse.agent agent rw\n"
      "43 27 0:42 / /mnt/y\r44\\0401\\0400:1 rw - fuse fuse rw\n"
      "45 27 0:43 / /mnt/z rw - tmpfs tmpfs rw\n"
      "45 27 0:44 / /mnt/w rw - fuse fuse rw\n"
      "46 27 0:45 / /mnt/short rw\n"
      "forty 27 0:46 / /mnt/v rw - ext4 /dev/vdb rw\n";
  const std::map<std::uint64_t, std::string> expected{
      {27, "ext4"}, {30, "tmpfs"}, {41, "fuse.sshfs"}, {42, "fuse.agent"}, {43, "fuse"}};
  EXPECT_EQ(parse_mount_types(table), expected);
}

TEST(ParseMappedPaths, ThePathsOfTheMappingsAsked) {
  const std::string maps =
      "55d0c0000000-55d0c0001000 r--p 00000000 fe:00 1311                       /usr/bin/oxlan\n"
      "7f0000000000-7f0000001000 r--p 00000000 fe:00 99                         /a b/server.pem (deleted)\n"
      "7f0000002000-7f0000003000 rw-p 00000000 00:00 0 \n"
      "7f0000004000-7f0000005000 r--p 00000000 fe:00 98                         /c\rd\\012e\n"
      "7f0000006000-7f0000007000 r--p\n";
  const std::set<std::uint64_t> starts{0x7f0000000000, 0x7f0000002000, 0x7f0000004000, 0x7f0000006000, 0x7f0000008000};
  const std::map<std::uint64_t, std::string> expected{{0x7f0000000000, "/a b/server.pem (deleted)"},
                                                      {0x7f0000004000, "/c\rd\\012e"}};
  EXPECT_EQ(parse_mapped_paths(maps, starts), expected);
}

// A file held open 25 folders of 200 characters down (each made and entered by a short call)
// has a link too long for the kernel to write: the readers set its number apart, and its path
// is rebuilt, in full, on a file system whose files may be opened again. A folder's path there
// cannot be, nor can a descriptor's that is closed (neither list holds it).
TEST(RebuildLongPaths, AFileDeeperThanALinkCanName) {
  TempDir home;
  const std::string name(200, 'd');
  const int top = ::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  int folder = ::dup(top);
  std::string path = fs::canonical(home.path()).string();
  for (int depth = 0; depth < 25; ++depth) {
    ASSERT_EQ(::mkdirat(folder, name.c_str(), 0700), 0);
    const int below = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    ASSERT_GE(below, 0);
    folder = below;
    path += "/" + name;
  }
  const int file = ::openat(folder, "server.pem", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  const int closed = ::dup(file);
  ::close(closed);
  const std::vector<int> both = folder < file ? std::vector<int>{folder, file} : std::vector<int>{file, folder};

  const common::Expected<FdLinkPage> page = read_fd_links(kSystemProcRoot, ::getpid(), 0, 4096);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->too_long, both);
  for (const FdLink& link : page->links) EXPECT_NE(link.fd, file);
  const common::Expected<FdListing> listing = list_fd_links(kSystemProcRoot, ::getpid(), {}, 4096);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->too_long, both);
  const common::Expected<FdReading> read = read_fd_numbers(kSystemProcRoot, ::getpid(), both);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->too_long, both);

  const LongPaths paths =
      rebuild_long_paths(kSystemProcRoot, ProcessFolder{kSystemProcRoot, ::getpid()}, {folder, file, closed});
  if (oxlan::testing::opened_again_for_long_paths(home.path())) {
    ASSERT_EQ(paths.rebuilt.size(), 1u);
    EXPECT_EQ(paths.rebuilt.front().fd, file);
    EXPECT_EQ(paths.rebuilt.front().target, path + "/server.pem");
    EXPECT_EQ(paths.unread, std::vector<int>{folder});
  } else {
    EXPECT_TRUE(paths.rebuilt.empty());
    EXPECT_EQ(paths.unread, both);
  }
  ::close(file);
  ::close(folder);
  ::close(top);
  oxlan::testing::remove_deep(home.path(), name);
}

}  // namespace
}  // namespace oxlan::proc_info
