#pragma once
// The entries of an open folder, read with getdents64 straight from its descriptor: no
// directory stream, so no extra fcntl and fstat calls for each of the many small /proc
// folders a look at a process tree lists.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace oxlan::proc_info {

namespace detail {

// The one getdents64 loop behind every listing: from listing position `from`, calls
// visit(name, inode, next, type) for every entry except "." and ".." until it answers false
// (`type` the entry's DT_* kind, DT_UNKNOWN where the file system does not tell).
template <class Visit>
int read_entries(int dir_fd, std::uint64_t from, bool short_read_ends, Visit&& visit) {
  if (from != 0 && ::lseek(dir_fd, static_cast<off_t>(from), SEEK_SET) < 0) return errno;
  alignas(8) char buffer[16384];
  while (true) {
    const long got = ::syscall(SYS_getdents64, dir_fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (long offset = 0; offset < got;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2), d_type (1), d_name.
      std::uint64_t inode = 0;
      std::uint64_t next = 0;
      unsigned short length = 0;
      std::memcpy(&inode, buffer + offset, sizeof inode);
      std::memcpy(&next, buffer + offset + 8, sizeof next);
      std::memcpy(&length, buffer + offset + 16, sizeof length);
      if (length < 20 || offset + length > got) return EIO;
      const auto type = static_cast<unsigned char>(buffer[offset + 18]);
      const char* name = buffer + offset + 19;
      const std::string_view entry(name, ::strnlen(name, static_cast<std::size_t>(length) - 19));
      offset += length;
      if (entry == "." || entry == "..") continue;
      if (!visit(entry, static_cast<ino_t>(inode), next, type)) return 0;
    }
    if (short_read_ends && static_cast<std::size_t>(got) + 1024 < sizeof buffer) return 0;
  }
}

}  // namespace detail

// Calls visit(name, inode) for every entry except "." and ".."; answers 0 or the errno of a
// failed read. `short_read_ends`: a read that left room for several more entries was the last
// (procfs fills the buffer while entries remain), which spares the final empty read of each
// of the many small descriptor folders of a tree.
template <class Visit>
int for_each_entry(int dir_fd, Visit&& visit, bool short_read_ends = false) {
  return detail::read_entries(dir_fd, 0, short_read_ends,
                              [&visit](std::string_view entry, ino_t inode, std::uint64_t, unsigned char) {
                                visit(entry, inode);
                                return true;
                              });
}

// As for_each_entry, from listing position `from` (0: the start; else a position that an
// earlier visit was handed), until visit(name, inode, next) answers false; `next` is the
// position just after that entry, where a later listing may resume. Answers 0 or the errno of
// a failed seek or read.
template <class Visit>
int for_each_entry_from(int dir_fd, std::uint64_t from, Visit&& visit) {
  return detail::read_entries(dir_fd, from, false,
                              [&visit](std::string_view entry, ino_t inode, std::uint64_t next, unsigned char) {
                                return visit(entry, inode, next);
                              });
}

// Calls visit(name) for every folder of the open folder `dir_fd` (by the kind its listing tells;
// an entry of no told kind is opened to see); answers 0 or the errno of a failed read.
template <class Visit>
int for_each_folder(int dir_fd, Visit&& visit) {
  return detail::read_entries(dir_fd, 0, false, [&](std::string_view entry, ino_t, std::uint64_t, unsigned char type) {
    if (type == DT_DIR) {
      visit(entry);
    } else if (type == DT_UNKNOWN) {
      struct stat info {};
      const std::string name(entry);
      if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
        visit(entry);
      }
    }
    return true;
  });
}

}  // namespace oxlan::proc_info
