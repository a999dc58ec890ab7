#pragma once
// The archive of another form that a file holding a ZIP archive may start with. libarchive and
// 7-Zip pick an archive's form by its first bytes before they look for a ZIP end record, so a
// tar, cpio or 7z archive (or a compressed stream, a disk image ...) in front of a ZIP archive
// is what they extract, while unzip and Python's zipfile extract the ZIP archive behind it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace oxlan::gate_probe::detail {

// The bytes from `begin` up to `end`.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  bool holds(const ByteRange& inner) const { return begin <= inner.begin && inner.end <= end; }
};

struct LeadingArchive {
  std::string_view form;  // as a finding names it ("tar archive", "gzip stream" ...); empty: none
  // Why its members were not all judged; none when every member's names went to the judge, and
  // none when the ZIP archive lies inside a member of a form that is never listed: such a file
  // is that archive, judged as any other of its form.
  std::optional<std::string> failure;
  // The data of the member that holds the whole ZIP archive, where one does.
  std::optional<ByteRange> holder;
};

// Called once for each member of a leading archive that is listed, with every name a reader
// may write the member under.
using LeadingMemberJudge = std::function<void(std::span<const std::string_view> names)>;

// The archive the open file `fd`, `length` bytes long, starts with, when libarchive or 7-Zip
// reads one there: recognised by its header as strictly as the laxer of the two checks it, so
// that a ZIP archive with a few other bytes in front is no leading archive. A tar archive's
// members are listed from their headers and judged; other forms are only named. `zip` is where
// the ZIP archive lies, when that is known: a tar, 7z, cpio or ar archive one of whose members
// holds all of it is its holder (in a 7z archive, a file that a copying folder unpacks into,
// as its plain member list gives it, or its packed data as a whole under a compressed member
// list, which is not unpacked). `whole` may hold the file's bytes, as for inspect_archive.
// Throws std::runtime_error on a read error.
LeadingArchive read_leading_archive(int fd, std::uint64_t length, std::string_view whole,
                                    const LeadingMemberJudge& judge, std::optional<ByteRange> zip);

}  // namespace oxlan::gate_probe::detail
