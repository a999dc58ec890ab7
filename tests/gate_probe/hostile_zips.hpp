#pragma once
// A generator of hostile ZIP archives: each hides an executable member from one reading of the
// archive while another reading, the one some extractor takes, shows it. Each class draws its
// layout, names and offsets from a seeded generator, so every run builds the same archives.

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "leading_archives.hpp"
#include "zip_bytes.hpp"

namespace oxlan::gate_probe::testing {

struct HostileZip {
  std::string kind;  // the class of trick, for a failure message
  std::string bytes;
};

class HostileZipMaker {
 public:
  explicit HostileZipMaker(std::uint32_t seed) : random_(seed) {}

  // `count` archives of every class.
  std::vector<HostileZip> all(int count) {
    std::vector<HostileZip> out;
    for (int i = 0; i < count; ++i) {
      out.push_back({"zip64 record in front of a 32-bit end record", zip64_in_front()});
      out.push_back({"two ZIP64 records", two_zip64_records()});
      out.push_back({"last end record off, an earlier one hidden", hidden_earlier_end_record()});
      out.push_back({"empty end record in the comment", empty_end_record_in_comment()});
      out.push_back({"repeated Unicode path fields", repeated_unicode_paths()});
      out.push_back({"repeated ZIP64 offsets", repeated_zip64_offsets()});
      out.push_back({"bytes after the end record", trailing_bytes()});
      out.push_back({"damage behind leading bytes", damage_behind_leading_bytes()});
      out.push_back({"names as Windows writes them", windows_names()});
      out.push_back({"names as Info-ZIP's unzip writes them", unzip_names()});
      out.push_back({"long and Unicode names as Info-ZIP's unzip cuts them", unzip_cut_names()});
      out.push_back({"a spanning marker and other bytes in front, no end record", behind_a_spanning_marker()});
    }
    for (int i = 0; i < count; ++i) {
      for (HostileZip& made : leading_archives()) out.push_back(std::move(made));
    }
    return out;
  }

  std::string executable() { return pick({"evil.exe", "Setup.EXE", "tool.dll", "run.bat", "bin/payload.scr"}); }
  std::string benign() { return pick({"readme.txt", "notes.md", "docs/guide.txt", "data.csv"}); }
  std::string data() { return "content " + std::to_string(random_() % 100000) + "\n"; }
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool coin() { return (random_() & 1) != 0; }

  // A harmless member and an executable one, laid out one after the other from the start.
  struct TwoMembers {
    std::string good, bad, good_data, bad_data;
    std::string out;  // both local members
    std::uint64_t bad_at = 0;
    // Central entries of both, in order.
    std::string directory() const { return central_entry(good, good_data, 0) + central_entry(bad, bad_data, bad_at); }
  };
  TwoMembers two_members() {
    TwoMembers made{benign(), executable(), data(), data(), {}, 0};
    made.out = local_member(made.good, made.good_data);
    made.bad_at = made.out.size();
    made.out += local_member(made.bad, made.bad_data);
    return made;
  }

  // The 32-bit end record lists the harmless member; a ZIP64 record and locator in front of it,
  // its fields not all ones, list both.
  std::string zip64_in_front() {
    const TwoMembers members = two_members();
    const auto& [good, bad, good_data, bad_data, laid_out, bad_at] = members;
    std::string out = laid_out;
    const std::string both = members.directory();
    const std::string one = central_entry(good, good_data, 0);
    const std::uint64_t both_at = out.size();
    out += both;
    const std::uint64_t one_at = out.size();
    out += one;
    const std::uint64_t record = out.size();
    out += zip64_end_record(2, both.size(), both_at);
    out += zip64_locator(coin() ? record : record + between(1, 40));
    return out + end_record_with(1, one.size(), one_at, {});
  }

  // The locator names one ZIP64 record, another stands right before the locator.
  std::string two_zip64_records() {
    const TwoMembers members = two_members();
    const auto& [good, bad, good_data, bad_data, laid_out, bad_at] = members;
    std::string out = laid_out;
    const std::string both = members.directory();
    const std::string one = central_entry(good, good_data, 0);
    const bool named_is_harmless = coin();
    const std::uint64_t both_at = out.size();
    out += both;
    const std::uint64_t one_at = out.size();
    out += one;
    const std::uint64_t named = out.size();
    out += named_is_harmless ? zip64_end_record(1, one.size(), one_at) : zip64_end_record(2, both.size(), both_at);
    out += named_is_harmless ? zip64_end_record(2, both.size(), both_at) : zip64_end_record(1, one.size(), one_at);
    out += zip64_locator(named);
    return out +
           (coin() ? end_record_with(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, {}) : end_record_with(1, one.size(), one_at, {}));
  }

  // A whole harmless directory and end record hidden in a member's data or an entry's comment;
  // the last end record, listing the executable, is one byte off or leaves a gap before itself.
  std::string hidden_earlier_end_record() {
    const std::string good = benign(), bad = executable(), good_data = data(), bad_data = data();
    std::string out = local_member(good, good_data);
    const bool in_data = coin();
    std::uint64_t pad_at = 0;
    std::string pad_data;
    if (in_data) {
      pad_at = out.size();
      const std::uint64_t pad_data_at = pad_at + 30 + std::string("pad.txt").size();
      const std::string fake = central_entry(good, good_data, 0);
      pad_data = fake + end_record_with(1, fake.size(), pad_data_at, {});
      out += local_member("pad.txt", pad_data);
    }
    const std::uint64_t bad_at = out.size();
    out += local_member(bad, bad_data);
    const std::uint64_t directory_at = out.size();
    std::string directory = central_entry(good, good_data, 0);
    if (in_data) directory += central_entry("pad.txt", pad_data, pad_at);
    std::string last = central_entry(bad, bad_data, bad_at);
    if (!in_data) {
      // The comment holds a directory of its own and its end record.
      const std::uint64_t comment_at = directory_at + directory.size() + last.size();
      const std::string fake = central_entry(good, good_data, 0);
      const std::string comment = fake + end_record_with(1, fake.size(), comment_at, {});
      last = central_entry(bad, bad_data, bad_at, {}, comment);
    }
    directory += last;
    out += directory;
    const int members = in_data ? 3 : 2;
    switch (between(0, 2)) {
      case 0:
        return out + end_record_with(members, directory.size(), directory_at + 1, {});
      case 1:
        return out + end_record_with(members, directory.size(), directory_at - 1, {});
      default:
        return out + std::string(between(1, 9), '\0') + end_record_with(members, directory.size(), directory_at, {});
    }
  }

  // An ordinary archive whose comment holds an empty end record.
  std::string empty_end_record_in_comment() {
    const TwoMembers members = two_members();
    const auto& [good, bad, good_data, bad_data, laid_out, bad_at] = members;
    std::string out = laid_out;
    const std::uint64_t directory_at = out.size();
    const std::string directory = members.directory();
    out += directory;
    const std::string empty = end_record_with(0, 0, coin() ? 0 : directory_at, {});
    const std::string comment = std::string(between(0, 5), ' ') + empty;
    return out + end_record_with(2, directory.size(), directory_at, comment);
  }

  // Two Unicode path fields, the executable's first (or a second one with a wrong CRC).
  std::string repeated_unicode_paths() {
    const std::string good = benign(), bad = executable(), good_data = data();
    const bool wrong_crc = coin();
    const std::string fields = wrong_crc ? unicode_path_field(good, good) + unicode_path_field(bad, good, 0x12345678u)
                                         : unicode_path_field(bad, good) + unicode_path_field(good, good);
    const bool in_local = coin();
    std::string out = local_member(good, good_data, in_local ? fields : std::string());
    const std::string directory = central_entry(good, good_data, 0, in_local ? std::string() : fields);
    const std::uint64_t directory_at = out.size();
    out += directory;
    return out + end_record_with(1, directory.size(), directory_at, {});
  }

  // Two ZIP64 offset fields: the first points at a local header named as an executable that no
  // other entry names.
  std::string repeated_zip64_offsets() {
    const std::string good = benign(), bad = executable(), shared = data();
    std::string out = local_member(bad, shared);
    const std::uint64_t good_at = out.size();
    out += local_member(good, shared);
    const std::string fields = coin() ? zip64_offset_field(0) + zip64_offset_field(good_at)
                                      : zip64_offset_field(good_at) + zip64_offset_field(0);
    const std::string directory = central_entry(good, shared, 0xFFFFFFFF, fields);
    const std::uint64_t directory_at = out.size();
    out += directory;
    return out + end_record_with(1, directory.size(), directory_at, {});
  }

  // An ordinary archive followed by zero bytes, some far past where the end record is looked for.
  std::string trailing_bytes() {
    const TwoMembers members = two_members();
    const auto& [good, bad, good_data, bad_data, laid_out, bad_at] = members;
    std::string out = laid_out;
    const std::uint64_t directory_at = out.size();
    const std::string directory = members.directory();
    out += directory + end_record_with(2, directory.size(), directory_at, {});
    static const int sizes[] = {16385, 40000, 65536, 65537, 70000, 74100, 80000, 200000};
    return out + std::string(sizes[between(0, 7)], '\0');
  }

  // A damaged archive behind a few leading bytes.
  std::string damage_behind_leading_bytes() {
    const std::string lead = coin() ? std::string("GIF89a-not-a-zip\n") : std::string(between(1, 40), 'x');
    const TwoMembers members = two_members();
    const auto& [good, bad, good_data, bad_data, laid_out, bad_at] = members;
    std::string out = laid_out;
    const std::uint64_t directory_at = out.size();
    const std::string first = central_entry(good, good_data, 0);
    std::string directory = first + central_entry(bad, bad_data, bad_at);
    std::string end = end_record_with(2, directory.size(), directory_at, {});
    switch (between(0, 4)) {
      case 0:  // the directory's offset counts the leading bytes, or more
        end = end_record_with(2, directory.size(), directory_at + lead.size() + between(0, 20), {});
        break;
      case 1:  // the second entry damaged
        directory.replace(first.size(), 4, "JUNK");
        break;
      case 2:  // the first local header damaged
        out.replace(0, 4, "JUNK");
        break;
      case 3:  // no end record
        end.clear();
        break;
      default:  // the directory's size wrong
        end = end_record_with(2, directory.size() + between(1, 30), directory_at, {});
        break;
    }
    return lead + out + directory + end;
  }

  // A spanning marker, other bytes, then the members with more bytes between them, and no end
  // record: a streaming extractor looks ahead from the marker for each local header.
  std::string behind_a_spanning_marker() {
    const std::string good = benign(), bad = executable();
    std::string out = coin() ? std::string("PK\x07\x08", 4) : std::string("PK00");
    static const int sizes[] = {1, 17, 4096, 70000, 200000};
    out += filler(sizes[between(0, 4)]);
    out += local_member(good, data());
    if (coin()) out += filler(between(1, 5000));
    return out + local_member(bad, data());
  }

  // Names Windows writes as an executable's.
  std::string windows_names() {
    const std::string bad =
        pick({"setup.exe.", "setup.exe ", "evil.exe\\.", "dir\\evil.exe", "run.bat. .", "tool.dll.."});
    const std::string good = benign(), good_data = data(), bad_data = data();
    std::string out = local_member(good, good_data);
    const std::uint64_t bad_at = out.size();
    out += local_member(bad, bad_data);
    const std::uint64_t directory_at = out.size();
    const std::string directory = central_entry(good, good_data, 0) + central_entry(bad, bad_data, bad_at);
    out += directory;
    return out + end_record_with(2, directory.size(), directory_at, {});
  }

  // Names Info-ZIP's unzip writes as an executable's: it drops control characters and 0xFF
  // bytes anywhere and a VMS version at the end, and takes a name made on MS-DOS in the OEM code
  // page, which it turns into Latin-1 ("\xd5" an "i", "\x98" a 0xFF that it drops). Some of the
  // names are written with a trailing dot or blank, which Windows drops.
  std::string unzip_names() {
    const bool from_dos = coin();
    const std::string bad =
        from_dos
            ? pick({"setup.ms\xd5", "evil.exe\x98", "tool.dll;2\x98", "run.bat\r\x98"})
            : pick({"evil.exe;1", "evil.exe;", "evil.exe;12", "evil.exe\r", "evil.exe\t", "evil.exe\n", "evil.e\rxe",
                    "evil.ex\x01"
                    "e",
                    "evil.exe\x01", "evil.exe\x1b", "evil.exe\x7f", "evil.exe\xff", "evil.exe.;1", "evil.exe \t",
                    "e\tvil.exe;0\x1b", "Setup.EXE;3"});
    const std::string good = benign(), good_data = data(), bad_data = data();
    std::string out = local_member(good, good_data);
    const std::uint64_t bad_at = out.size();
    out += local_member(bad, bad_data);
    const std::uint64_t directory_at = out.size();
    std::string bad_entry = central_entry(bad, bad_data, bad_at);
    if (from_dos) bad_entry[5] = '\0';  // made on MS-DOS
    const std::string directory = central_entry(good, good_data, 0) + bad_entry;
    out += directory;
    return out + end_record_with(2, directory.size(), directory_at, {});
  }

  // An archive of another form holding an executable, a harmless ZIP archive appended to it.
  std::vector<HostileZip> leading_archives() {
    const std::vector<std::pair<std::string, std::string>> members = {{benign(), data()}, {executable(), data()}};
    // ar names have no folders.
    const std::vector<std::pair<std::string, std::string>> flat = {
        {"notes.md", data()}, {pick({"evil.exe", "Setup.EXE", "tool.dll"}), data()}};
    const std::string tar = tar_archive(TarForm::kUstar, members);
    const std::pair<std::string, std::string> made[] = {
        {"a ustar archive in front", tar},
        {"a GNU tar archive in front", tar_archive(TarForm::kGnu, members)},
        {"an old tar archive in front", tar_archive(TarForm::kV7, members)},
        {"a pax archive in front", tar_archive(TarForm::kPax, members)},
        {"an odc cpio archive in front", cpio_archive(CpioForm::kOdc, members)},
        {"a newc cpio archive in front", cpio_archive(CpioForm::kNewc, members)},
        {"a crc cpio archive in front", cpio_archive(CpioForm::kCrc, members)},
        {"a binary cpio archive in front", cpio_archive(CpioForm::kBinaryLittle, members)},
        {"a big-endian binary cpio archive in front", cpio_archive(CpioForm::kBinaryBig, members)},
        {"a 7z archive in front", seven_zip_with_evil_exe()},
        {"an ar archive in front", ar_archive(flat)},
        {"a gzip-compressed tar archive in front", gzip_stream(tar)},
        {"a gzip stream named as an executable in front", gzip_stream(data(), flat[1].first)},
    };
    std::vector<HostileZip> out;
    for (const auto& [kind, front] : made) out.push_back({kind, front + appended_zip(benign(), data())});
    return out;
  }

  // Names Info-ZIP's unzip writes as an executable's once it has cut them to 4095 bytes, which
  // it does before it drops control characters and a VMS version, in the name field or in a
  // Unicode path field; and a Unicode path field's name as unzip writes it in the C locale,
  // escaped and then cut ("\u00e9" is written as "#U00e9") or decoded loosely ("\xc0\xae" is a ".").
  std::string unzip_cut_names() {
    const std::string suffix = pick({".exe", ".dll", ".bat"});
    std::string deep, escaped;
    for (int i = 0; i < 16; ++i) {
      deep += std::string(250, 'f') + "/";
      for (int k = 0; k < 42; ++k) escaped += "\u00e9";
      escaped += "/";
    }
    std::string name;
    bool in_field = coin();
    switch (between(0, 4)) {
      case 0:
        name = "evil" + suffix + std::string(between(4087, 4200), '\x01') + ".txt";
        break;
      case 1:
        name = "evil" + suffix + ";";
        for (const int length = 4095 + between(0, 50); static_cast<int>(name.size()) < length;) {
          name += static_cast<char>('0' + between(0, 9));
        }
        name += ".txt";
        break;
      case 2:
        name = deep + std::string(4095 - deep.size() - suffix.size(), 'b') + suffix + "QQQQ.txt";
        break;
      case 3:  // 4095 bytes up to the suffix, escaped
        name = escaped + std::string(43, 'b') + suffix + "QQQQ.txt";
        in_field = true;
        break;
      default:
        name = "evil\xc0\xae" + suffix.substr(1);
        in_field = true;
        break;
    }
    const std::string good = benign(), good_data = data(), bad_data = data();
    const std::string stored = in_field ? std::string("notes.txt") : name;
    std::string out = local_member(good, good_data);
    const std::uint64_t bad_at = out.size();
    out += local_member(stored, bad_data);
    const std::uint64_t directory_at = out.size();
    const std::string field = in_field ? unicode_path_field(name, stored) : std::string();
    const std::string directory = central_entry(good, good_data, 0) + central_entry(stored, bad_data, bad_at, field);
    out += directory;
    return out + end_record_with(2, directory.size(), directory_at, {});
  }

 private:
  std::string pick(std::initializer_list<const char*> choices) {
    const auto index = static_cast<std::size_t>(random_() % choices.size());
    return *(choices.begin() + index);
  }

  // `length` bytes of letters, with a stray "PK" now and then, that hold no ZIP signature.
  std::string filler(int length) {
    std::string out;
    for (int i = 0; i < length; ++i) out += static_cast<char>('A' + between(0, 25));
    if (length >= 2 && coin()) out.replace(static_cast<std::size_t>(between(0, length - 2)), 2, "PK");
    return out;
  }

  std::mt19937 random_;
};

}  // namespace oxlan::gate_probe::testing
