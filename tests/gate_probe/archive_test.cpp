#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "gate_probe/file_scanner.hpp"
#include "leading_archives.hpp"
#include "support/test_support.hpp"
#include "zip_bytes.hpp"

// The sanitizers' run-time tells each allocation to the hooks it is given; a program linked
// without it has none.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*allocated)(const volatile void*, std::size_t),
                                                         void (*freed)(const volatile void*)) __attribute__((weak));

namespace oxlan::gate_probe {
namespace {

namespace fs = std::filesystem;
using oxlan::gate_probe::testing::appended_zip;
using oxlan::gate_probe::testing::end_record;
using oxlan::gate_probe::testing::plain_members;
using oxlan::gate_probe::testing::put_le;
using oxlan::gate_probe::testing::zip_bytes;
using oxlan::gate_probe::testing::ZipMember;
using oxlan::testing::TempDir;
using Findings = std::vector<std::string>;

std::string repeated(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  Findings inspect(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_.write(name, bytes);
    return FileScanner::scan_archive(path, static_cast<std::int64_t>(bytes.size()));
  }
  ScanResult scan(const std::string& name, const std::string& bytes) {
    auto outcome = FileScanner(clock_).scan(dir_.write(name, bytes).string());
    EXPECT_TRUE(outcome.ok());
    return outcome ? *outcome : ScanResult{};
  }

  TempDir dir_;
  common::ManualClock clock_;
};

TEST_F(ArchiveTest, MemberCountLimit) {
  EXPECT_EQ(inspect("thousand.zip", zip_bytes(plain_members(1000))), Findings{});
  // Over the limit only the count is reported, whatever else the members would give.
  auto members = plain_members(1001, 4000000000u);
  members[0].name = "evil.exe";
  EXPECT_EQ(inspect("many.zip", zip_bytes(members)), Findings{"Archive bomb: 1001 files (max 1000)"});
}

TEST_F(ArchiveTest, DeclaredMemberCountOfAZip64ArchiveIsRefusedBeforeListing) {
  std::string bytes("PK\x06\x06", 4);
  put_le(bytes, 44, 8);
  put_le(bytes, 45, 2);
  put_le(bytes, 45, 2);
  put_le(bytes, 0, 4);
  put_le(bytes, 0, 4);
  put_le(bytes, 5000000, 8);
  put_le(bytes, 5000000, 8);
  put_le(bytes, 0, 8);
  put_le(bytes, 0, 8);
  bytes += std::string("PK\x06\x07", 4);
  put_le(bytes, 0, 4);
  put_le(bytes, 0, 8);  // offset of the ZIP64 record
  put_le(bytes, 1, 4);
  bytes += end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
  EXPECT_EQ(inspect("zip64.zip", bytes), Findings{"Archive bomb: 5000000 files (max 1000)"});
  // With data in front, the locator's offset misses its record, which stands right before it.
  EXPECT_EQ(inspect("fronted64.dat", "MZ stub" + bytes), Findings{"Archive bomb: 5000000 files (max 1000)"});
}

TEST_F(ArchiveTest, ExpansionRatioAgainstTheWholeFileSize) {
  struct Case {
    std::uint32_t total;
    Findings findings;
  };
  const Case cases[] = {
      {100000, {}},  // exactly 100.0
      {100400, {"Zip bomb: ratio 100x (1000 \u2192 100400 bytes)"}},
      {100500, {"Zip bomb: ratio 100x (1000 \u2192 100500 bytes)"}},  // 100.5 rounds to even
      {101500, {"Zip bomb: ratio 102x (1000 \u2192 101500 bytes)"}},
  };
  for (const auto& c : cases) {
    auto members = plain_members(10, c.total / 10);
    const std::string bytes = zip_bytes(members, 1000);
    ASSERT_EQ(bytes.size(), 1000u);
    EXPECT_EQ(inspect("ratio.zip", bytes), c.findings) << c.total;
  }
}

TEST_F(ArchiveTest, HugeDeclaredSizesAddUpWithoutWrapping) {
  // 1000 members of almost 4 GiB each (0xFFFFFFFF would announce ZIP64 fields): the total
  // exceeds 32 bits many times over.
  const std::string bytes = zip_bytes(plain_members(1000, 0xFFFFFFFEu));
  const Findings findings = inspect("huge.zip", bytes);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].find(" \u2192 4294967294000 bytes)"), std::string::npos) << findings[0];
}

TEST_F(ArchiveTest, NestedArchivesCountOnlyTheSevenSuffixes) {
  const std::vector<ZipMember> six = {{"one.zip"}, {"two.ZIP"},  {"three.tar.gz"},
                                      {"four.7z"}, {"five.rar"}, {"six.xz"}};
  EXPECT_EQ(inspect("six.zip", zip_bytes(six)), Findings{"Nested archive bomb: 6 archives inside"});

  std::vector<ZipMember> five(six.begin(), six.begin() + 5);
  five.push_back({"seven.zipx"});
  five.push_back({"eight.tgz"});
  five.push_back({".zip"});
  EXPECT_EQ(inspect("five.zip", zip_bytes(five)), Findings{});
}

TEST_F(ArchiveTest, FirstExecutableMemberIsNamedAsStored) {
  const std::vector<ZipMember> members = {{"docs/readme.txt"}, {"bin/Setup.EXE"}, {"bin/tool.dll"}};
  EXPECT_EQ(inspect("tools.zip", zip_bytes(members)), Findings{"Executable in archive: bin/Setup.EXE"});

  // Over the ratio and holding an executable: both, ratio first.
  const std::vector<ZipMember> both = {{"big.txt", 500000}, {"run.bat", 0}};
  const Findings findings = inspect("both.zip", zip_bytes(both));
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].rfind("Zip bomb: ratio ", 0), 0u);
  EXPECT_EQ(findings[1], "Executable in archive: run.bat");
}

TEST_F(ArchiveTest, EveryNameAMemberGoesByIsJudgedAsExtractorsTakeIt) {
  using testing::extra_field;
  // Info-ZIP's Unicode path field: a version byte, the stored name's CRC, the name.
  const auto unicode_path = [](const std::string& name) { return extra_field(0x7075, std::string("\1abcd") + name); };
  struct Case {
    std::vector<ZipMember> members;
    Findings findings;
  };
  const Case cases[] = {
      // Extractors end a name at its first NUL byte.
      {{{std::string("evil.exe\0.txt", 13)}}, {"Executable in archive: evil.exe"}},
      {{{std::string("notes.txt\0.exe", 14)}}, {}},
      // A streaming extractor goes by the local header's name.
      {{{"readme.txt", 0, "payload.exe"}}, {"Executable in archive: payload.exe"}},
      {{{"docs/a.txt"}, {"readme.txt", 0, std::string("run.bat\0.txt", 12)}}, {"Executable in archive: run.bat"}},
      // Others by the Unicode path, in the central directory or the local header.
      {{{"readme.txt", 0, std::nullopt, unicode_path("tool.dll")}}, {"Executable in archive: tool.dll"}},
      {{{"readme.txt", 0, std::nullopt, "", unicode_path("tool.scr")}}, {"Executable in archive: tool.scr"}},
      // An archive counted once per member, whichever of its names says so.
      {{{"a.txt", 0, "a.zip"},
        {"b.txt", 0, "b.zip"},
        {"c.txt", 0, "c.zip"},
        {"d.txt", 0, "d.zip"},
        {"e.txt", 0, "e.zip"},
        {"f.zip", 0, "f.zip"}},
       {"Nested archive bomb: 6 archives inside"}},
      // A name that is not UTF-8 is read in code page 437.
      {{{"\x80\x82t\xe9.exe"}}, {"Executable in archive: \u00c7\u00e9t\u0398.exe"}},
      // Padding and a field cut short end the fields quietly.
      {{{"readme.txt", 0, std::nullopt, std::string(3, '\0'), "\x75\x70\x40\x00x.exe"}}, {}},
  };
  int index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(inspect("names" + std::to_string(index) + ".zip", zip_bytes(c.members)), c.findings) << index;
    ++index;
  }
}

TEST_F(ArchiveTest, ZipSixtyFourSizesAndOffsetsAreRead) {
  using testing::extra_field;
  std::string sizes;
  put_le(sizes, 5'000'000'000ull, 8);  // uncompressed
  put_le(sizes, 20, 8);                // compressed
  put_le(sizes, 0, 8);                 // the local header's offset
  std::string bytes = zip_bytes({{"big.dat", 0xFFFFFFFF, std::nullopt, extra_field(0x0001, sizes)}});
  // The entry's 32-bit compressed size and offset say "in the ZIP64 field" too.
  const std::size_t entry = bytes.find(std::string("PK\x01\x02", 4));
  bytes.replace(entry + 20, 4, std::string(4, '\xFF'));
  bytes.replace(entry + 42, 4, std::string(4, '\xFF'));
  const Findings findings = inspect("big.zip", bytes);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_NE(findings[0].find(" \u2192 5000000000 bytes)"), std::string::npos) << findings[0];
}

TEST_F(ArchiveTest, ADirectoryEntryWithoutItsLocalHeaderIsDamage) {
  std::string bytes = zip_bytes({{"a.txt"}, {"b.txt"}});
  const std::size_t second = bytes.find(std::string("PK\x03\x04", 4), 4);
  bytes.replace(second, 4, "JUNK");
  EXPECT_EQ(inspect("lost.zip", bytes), Findings{"Archive scan failed: local header of entry 2 is missing"});
  // An end record that counts more entries than the directory holds.
  std::string short_directory = zip_bytes({{"a.txt"}, {"b.txt"}});
  const std::size_t end = short_directory.find(std::string("PK\x05\x06", 4));
  short_directory.replace(end + 8, 4, std::string("\x03\x00\x03\x00", 4));
  EXPECT_EQ(inspect("short.zip", short_directory),
            Findings{"Archive scan failed: central directory ends inside entry 3"});
}

TEST_F(ArchiveTest, LongestNamesAndFieldsAreJudgedWhole) {
  std::vector<ZipMember> members;
  const std::string padding(65535 - 8, 'n');
  for (int i = 0; i < 40; ++i) {
    members.push_back({padding + (i == 39 ? "/run.exe" : "/run.txt"), 0, "x.txt", std::string(65535, '\0')});
  }
  EXPECT_EQ(inspect("long.zip", zip_bytes(members)), Findings{"Executable in archive: " + padding + "/run.exe"});
}

TEST_F(ArchiveTest, OtherFormatsGiveNothingACutArchiveIsJudgedByItsLocalHeaders) {
  EXPECT_EQ(inspect("a.gz", std::string("\x1f\x8b\x08\x00rest", 8)), Findings{});
  EXPECT_EQ(inspect("a.bz2", "BZh91AY&SY"), Findings{});
  EXPECT_EQ(inspect("a.xz",
                    "\xfd"
                    "7zXZ\0\0"),
            Findings{});
  EXPECT_EQ(inspect("a.rar", "Rar!\x1a\x07\x00"), Findings{});
  // Streaming extractors write the members of an archive cut before its central directory.
  const std::string whole = zip_bytes({{"a.exe"}, {"b.txt"}});
  EXPECT_EQ(inspect("cut.zip", whole.substr(0, 60)),
            (Findings{"Executable in archive: a.exe", "Archive scan failed: local header at byte 35 is cut short"}));
  EXPECT_EQ(inspect("whole-members.zip", whole.substr(0, 70)), Findings{"Executable in archive: a.exe"});
}

TEST_F(ArchiveTest, DamagedCentralDirectoryIsAFinding) {
  std::string bytes = zip_bytes({{"a.txt"}, {"b.txt"}});
  const std::size_t directory = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(directory, std::string::npos);
  bytes.replace(directory, 4, "JUNK");
  const Findings findings = inspect("damaged.zip", bytes);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].rfind("Archive scan failed: ", 0), 0u) << findings[0];
  EXPECT_LE(findings[0].size(), std::string("Archive scan failed: ").size() + 100);

  const ScanResult result = scan("damaged2.zip", bytes);
  EXPECT_EQ(result.file_type, "zip");
  EXPECT_EQ(result.threat_level, ThreatLevel::kMalicious);
}

TEST_F(ArchiveTest, DataInFrontOfAnArchiveHidesNothing) {
  // ZIP readers find an archive from its end, so whatever stands in front of it is skipped.
  const std::vector<ZipMember> members = {{"readme.txt"}, {"payload.exe"}};
  const std::string archive = zip_bytes(members);
  // A comment that holds an end record of its own does not hide the real one either.
  std::string commented = zip_bytes(members, archive.size() + 40);
  commented.replace(commented.size() - 40, 22, end_record(7, 123, 456));
  struct Case {
    std::string bytes;
    std::string file_type;
  };
  const Case cases[] = {
      {archive, "zip"},
      {"x" + archive, "unknown"},
      {"#!/bin/sh\n" + archive, "script"},
      {std::string("PK\x07\x08", 4) + archive, "unknown"},
      {commented, "zip"},
      {"x" + commented, "unknown"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const ScanResult result = scan("fronted" + std::to_string(index) + ".dat", c.bytes);
    EXPECT_EQ(result.file_type, c.file_type) << index;
    EXPECT_EQ(result.threats, Findings{"Executable in archive: payload.exe"}) << index;
    EXPECT_EQ(result.threat_level, ThreatLevel::kMalicious) << index;
    ++index;
  }
}

// bsdtar and 7-Zip extract the archive a file starts with, unzip and zipfile the ZIP archive
// appended to it: a tar archive's members are judged from its headers, any other leading
// archive, and a tar archive whose headers readers may take apart, is a finding; bytes in front
// of a ZIP archive that are no archive change nothing.
TEST_F(ArchiveTest, AnArchiveOfAnotherFormInFrontOfTheZipArchiveIsJudgedOrAFinding) {
  using testing::CpioForm;
  using testing::TarForm;
  const std::string zip = appended_zip("readme.txt", "hello\n");
  const std::string evil = "MZ evil\n";
  const auto tar = [](TarForm form, const std::string& name, const std::string& data) {
    return testing::tar_archive(form, {{"notes.txt", "notes\n"}, {name, data}});
  };
  const std::string long_name = std::string(120, 'd') + "/Setup.EXE";
  std::string damaged = tar(TarForm::kUstar, "evil.exe", evil);
  damaged[1024 + 3] ^= 1;  // the second member's header
  const std::string unended = testing::tar_member(TarForm::kUstar, "notes.txt", "notes\n");
  std::string sparse = testing::tar_header("evil.exe", 0, 'S', TarForm::kGnu);
  sparse += std::string(1024, '\0');
  const std::string pax_size = "12 size=512\n";
  const std::string sized = testing::tar_header("x", pax_size.size(), 'x', TarForm::kPax) +
                            testing::tar_padded(pax_size) + testing::tar_archive(TarForm::kUstar, {{"a.txt", "a"}});
  std::vector<std::pair<std::string, std::string>> members(1500, {"a.txt", "a"});
  members.back().first = "last/evil.exe";
  const std::string many = testing::tar_archive(TarForm::kUstar, members);
  const std::string not_listed = " in front of the ZIP archive is not listed";
  struct Case {
    std::string label;
    std::string bytes;
    Findings findings;
  };
  const Case cases[] = {
      {"ustar", tar(TarForm::kUstar, "evil.exe", evil) + zip, {"Executable in archive: evil.exe"}},
      {"GNU long name", tar(TarForm::kGnu, long_name, evil) + zip, {"Executable in archive: " + long_name}},
      {"v7", tar(TarForm::kV7, "bin/run.bat", evil) + zip, {"Executable in archive: bin/run.bat"}},
      {"pax path", tar(TarForm::kPax, "evil.exe", evil) + zip, {"Executable in archive: evil.exe"}},
      {"ustar prefix",
       testing::tar_header("evil.exe", 0, '0', TarForm::kUstar, "bin") + std::string(1024, '\0') + zip,
       {"Executable in archive: bin/evil.exe"}},
      {"harmless tar", tar(TarForm::kUstar, "data.csv", "1,2\n") + zip, {}},
      {"tar of many members", many + zip, {"Executable in archive: last/evil.exe"}},
      // A tar archive of a folder whose last file is a ZIP archive: both are judged.
      {"tar holding the ZIP archive", testing::tar_archive(TarForm::kGnu, {{"a.txt", "a"}, {"b.zip", zip}}), {}},
      {"tar holding a ZIP archive with an executable",
       testing::tar_archive(TarForm::kGnu, {{"b.zip", appended_zip("evil.exe", evil)}}),
       {"Executable in archive: evil.exe"}},
      {"damaged tar header",
       damaged + zip,
       {"Archive scan failed: the tar archive" + not_listed + ": damaged header at byte 1024"}},
      {"tar without its end",
       unended + zip,
       {"Archive scan failed: the tar archive" + not_listed + ": the header at byte 1024 is cut short"}},
      {"tar without its end, a longer ZIP archive behind",
       unended + appended_zip("readme.txt", std::string(600, 'h')),
       {"Archive scan failed: the tar archive" + not_listed + ": damaged header at byte 1024"}},
      {"sparse tar member",
       sparse + zip,
       {"Archive scan failed: the tar archive" + not_listed + ": a member of type S at byte 0"}},
      {"pax size",
       sized + zip,
       {"Archive scan failed: the tar archive" + not_listed + ": the extended header at byte 0 sets size"}},
      {"odc",
       testing::cpio_archive(CpioForm::kOdc, {{"evil.exe", evil}}) + zip,
       {"Archive scan failed: the cpio archive" + not_listed}},
      {"newc",
       testing::cpio_archive(CpioForm::kNewc, {{"evil.exe", evil}}) + zip,
       {"Archive scan failed: the cpio archive" + not_listed}},
      {"crc",
       testing::cpio_archive(CpioForm::kCrc, {{"evil.exe", evil}}) + zip,
       {"Archive scan failed: the cpio archive" + not_listed}},
      {"binary cpio",
       testing::cpio_archive(CpioForm::kBinaryLittle, {{"evil.exe", evil}}) + zip,
       {"Archive scan failed: the cpio archive" + not_listed}},
      {"big-endian binary cpio",
       testing::cpio_archive(CpioForm::kBinaryBig, {{"evil.exe", evil}}) + zip,
       {"Archive scan failed: the cpio archive" + not_listed}},
      {"7z", testing::seven_zip_with_evil_exe() + zip, {"Archive scan failed: the 7z archive" + not_listed}},
      {"ar", testing::ar_archive({{"evil.exe", evil}}) + zip, {"Archive scan failed: the ar archive" + not_listed}},
      {"gzip",
       testing::gzip_stream(tar(TarForm::kUstar, "evil.exe", evil)) + zip,
       {"Archive scan failed: the gzip stream" + not_listed}},
      {"uuencoded",
       "notes\nbegin 644 x.tar\nM86)C\n`\nend\n" + zip,
       {"Archive scan failed: the uuencoded archive" + not_listed}},
      {"ISO 9660",
       std::string(32769, '\0') + "CD001\x01" + zip,
       {"Archive scan failed: the ISO 9660 image" + not_listed}},
      // The executable the ZIP archive holds comes first, the leading archive's failure last.
      {"both",
       testing::cpio_archive(CpioForm::kNewc, {{"a", "a"}}) + appended_zip("evil.exe", evil),
       {"Executable in archive: evil.exe", "Archive scan failed: the cpio archive" + not_listed}},
      // A few bytes of another kind in front, or a near miss of a header, change nothing.
      {"junk", "abc\n" + zip, {}},
      {"junk and an executable", "abc\n" + appended_zip("evil.exe", evil), {"Executable in archive: evil.exe"}},
      {"cpio magic alone", "070707junk" + zip, {}},
      {"gzip magic alone", std::string("\x1f\x8b\x07", 3) + zip, {}},
      {"tar header with a wrong checksum", damaged.substr(1024) + zip, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect("lead.zip", c.bytes), c.findings) << c.label;

  EXPECT_EQ(scan("lead.zip", tar(TarForm::kUstar, "evil.exe", evil) + zip).threat_level, ThreatLevel::kMalicious);
  EXPECT_EQ(scan("lead.zip", testing::seven_zip_with_evil_exe() + zip).threat_level, ThreatLevel::kMalicious);
  EXPECT_EQ(scan("lead.zip", "abc\n" + zip).threat_level, ThreatLevel::kClean);
}

// A ZIP archive that lies wholly in one member's data of the archive a file starts with is that
// member: a 7z, cpio or ar archive holding a .jar is judged as any archive of its form, which is
// not listed, and the ZIP archive as unzip reads it from the file, its local headers walked from
// the member's start. A ZIP archive that runs out of the member is still behind the archive.
TEST_F(ArchiveTest, AZipArchiveInsideAMemberOfTheLeadingArchiveIsThatMember) {
  using testing::CpioForm;
  using testing::TarForm;
  const std::string jar = appended_zip("com/x/A.class", "class\n");
  const std::string other_jar = appended_zip("com/y/B.class", "other class\n");
  const std::string evil_jar = appended_zip("evil.exe", "MZ evil\n");
  const std::string notes = "notes\n";
  const std::string not_listed = " in front of the ZIP archive is not listed";
  // A member list that stands for the compressed one 7-Zip writes.
  const std::string seven_header("\x17\x06\x80\x88\x01\x09\x6b\x00", 8);
  std::string damaged_seven = testing::seven_zip_stored(notes + jar, seven_header);
  damaged_seven[9] ^= 1;  // the start header's checksum
  const auto bsd_ar = [](const std::string& name, const std::string& data) {
    std::string field = "#1/" + std::to_string(name.size());
    field.resize(16, ' ');
    std::string size = std::to_string(name.size() + data.size());
    size.resize(10, ' ');
    std::string out = "!<arch>\n" + field + "1700000000  0     0     100644  " + size + "`\n" + name + data;
    if (out.size() % 2 != 0) out += '\n';
    return out;
  };
  // The local header in one member, the central directory and the end record in the next, which
  // places the directory where the local header's offset counts from the first member's data.
  const std::string local = testing::local_member("com/x/A.class", "class\n");
  const std::string directory = testing::central_entry("com/x/A.class", "class\n", 0);
  const std::string across =
      testing::ar_archive({{"a", local}}) +
      testing::ar_archive(
          {{"b", directory + testing::end_record_with(1, directory.size(), local.size() + local.size() % 2 + 60, {})}})
          .substr(8);
  const auto seven_plain = testing::seven_zip_plain_header;
  const std::string cut = testing::cpio_archive(CpioForm::kOdc, {{"lib.jar", jar + std::string(100, 'x')}});
  struct Case {
    std::string label;
    std::string bytes;
    Findings findings;
  };
  const Case cases[] = {
      {"7z", testing::seven_zip_stored(notes + jar, seven_header), {}},
      {"odc", testing::cpio_archive(CpioForm::kOdc, {{"notes.txt", notes}, {"lib.jar", jar}}), {}},
      {"newc", testing::cpio_archive(CpioForm::kNewc, {{"notes.txt", notes}, {"lib.jar", jar}}), {}},
      {"crc", testing::cpio_archive(CpioForm::kCrc, {{"notes.txt", notes}, {"lib.jar", jar}}), {}},
      {"binary cpio", testing::cpio_archive(CpioForm::kBinaryLittle, {{"notes.txt", notes}, {"lib.jar", jar}}), {}},
      {"big-endian binary cpio",
       testing::cpio_archive(CpioForm::kBinaryBig, {{"notes.txt", notes}, {"lib.jar", jar}}),
       {}},
      {"ar", testing::ar_archive({{"notes.txt", notes}, {"lib.jar", jar}}), {}},
      {"BSD ar with the name in front of the data", bsd_ar("a-rather-long-library-name.jar", jar), {}},
      {"the ZIP archive in a member before the last",
       testing::cpio_archive(CpioForm::kNewc, {{"lib.jar", jar}, {"notes.txt", notes}}),
       {}},
      // The first ZIP archive's local headers are in no directory the file's end gives, but a
      // reader of the last member does not meet them.
      {"two ZIP archives in cpio", testing::cpio_archive(CpioForm::kOdc, {{"a.jar", other_jar}, {"b.jar", jar}}), {}},
      {"two ZIP archives in ar", testing::ar_archive({{"a.jar", other_jar}, {"b.jar", jar}}), {}},
      {"two ZIP archives in tar", testing::tar_archive(TarForm::kUstar, {{"a.jar", other_jar}, {"b.jar", jar}}), {}},
      // What unzip writes from the file is judged.
      {"cpio holding a ZIP archive with an executable",
       testing::cpio_archive(CpioForm::kNewc, {{"notes.txt", notes}, {"lib.jar", evil_jar}}),
       {"Executable in archive: evil.exe"}},
      {"7z holding a ZIP archive with an executable",
       testing::seven_zip_stored(evil_jar, seven_header),
       {"Executable in archive: evil.exe"}},
      // A plain member list tells the members of a 7z archive apart: a folder each, or one
      // folder copied into several files, which 7-Zip reads though it writes a folder a file.
      {"7z of two ZIP archives, a folder each",
       testing::seven_zip_stored(other_jar + jar,
                                 seven_plain({{{{"a.jar", other_jar.size()}}}, {{{"b.jar", jar.size()}}}})),
       {}},
      {"7z of a text and two ZIP archives in one folder",
       testing::seven_zip_stored(
           notes + other_jar + jar,
           seven_plain({{{{"notes.txt", notes.size()}, {"a.jar", other_jar.size()}, {"b.jar", jar.size()}}}})),
       {}},
      {"7z of two ZIP archives, the last with an executable",
       testing::seven_zip_stored(other_jar + evil_jar,
                                 seven_plain({{{{"a.jar", other_jar.size()}}}, {{{"b.jar", evil_jar.size()}}}})),
       {"Executable in archive: evil.exe"}},
      // A compressed member list is not unpacked: the packed data is the member, and the first
      // ZIP archive's local headers are in no directory.
      {"7z of two ZIP archives under a compressed member list",
       testing::seven_zip_stored(other_jar + jar, seven_header),
       {"Archive scan failed: the local header at byte 32 is in no central directory entry"}},
      // Not held by one member.
      {"a ZIP archive across two members", across, {"Archive scan failed: the ar archive" + not_listed}},
      {"a ZIP archive behind the 7z archive",
       testing::seven_zip_stored(notes, seven_header) + jar,
       {"Archive scan failed: the 7z archive" + not_listed}},
      {"a 7z archive whose start header is damaged",
       damaged_seven,
       {"Archive scan failed: the 7z archive" + not_listed}},
      {"a ZIP archive across two files of a 7z folder",
       testing::seven_zip_stored(notes + jar, seven_plain({{{{"a", notes.size() + 40}, {"b", jar.size() - 40}}}})),
       {"Archive scan failed: the 7z archive" + not_listed}},
      {"a 7z folder that does not copy",
       testing::seven_zip_stored(jar, seven_plain({{{{"a.jar", jar.size()}}, std::string("\x03\x01\x01", 3)}})),
       {"Archive scan failed: the 7z archive" + not_listed}},
      {"a copying 7z folder whose packed stream is longer",
       testing::seven_zip_stored(jar + "pad",
                                 seven_plain({{{{"a.jar", jar.size()}}, std::string(1, '\0'), jar.size() + 3}})),
       {"Archive scan failed: the 7z archive" + not_listed}},
      // The trailer ends the archive, and only a name that is all of it is the trailer.
      {"a ZIP archive in a cpio member behind the trailer",
       testing::cpio_archive(CpioForm::kNewc, {{"notes.txt", notes}}) +
           testing::cpio_archive(CpioForm::kNewc, {{"lib.jar", jar}}),
       {"Archive scan failed: the cpio archive" + not_listed}},
      {"a cpio member named as the trailer and more",
       testing::cpio_archive(CpioForm::kOdc, {{"TRAILER!!!.jar", jar}}),
       {}},
      {"a cpio member that the file's end cuts short",
       cut.substr(0, 76 + 8 + jar.size() + 50),
       {"Archive scan failed: the cpio archive" + not_listed}},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect("lib.bin", c.bytes), c.findings) << c.label;

  const ScanResult held = scan("lib.cpio", testing::cpio_archive(CpioForm::kOdc, {{"lib.jar", jar}}));
  EXPECT_EQ(held.threat_level, ThreatLevel::kClean);
  EXPECT_EQ(held.threats, Findings{});
}

// The largest block this thread allocates while it watches, as the sanitizers' allocator tells.
thread_local bool t_watching = false;
thread_local std::size_t t_largest = 0;

void note_allocation(const volatile void*, std::size_t size) {
  if (t_watching) t_largest = std::max(t_largest, size);
}
void note_free(const volatile void*) {}

// A name or member list of the archive in front as long as the file is read through the reader's
// block, never whole, as a plain file of that size is: a cpio name or a 7z member list of many
// MiB costs no allocation of that size, and is judged as a short one is.
TEST_F(ArchiveTest, ALongNameOrMemberListOfTheLeadingArchiveIsNotHeldWhole) {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
    GTEST_SKIP() << "the allocations are seen in a program linked with the sanitizers alone";
  }
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
  ASSERT_TRUE(hooked);
  const std::string jar = appended_zip("com/x/A.class", "class\n");
  // The 128 KiB that forms are looked for in, and less than half as much again.
  constexpr std::size_t kLargest = 192 * 1024;
  const std::string long_name(16u << 20, 'x');
  std::string long_header = testing::seven_zip_plain_header({{{{"a.jar", jar.size()}}}});
  long_header.resize(long_header.size() - 2);  // the ends of the file list and of the header
  const std::string skipped = long_name.substr(0, 12u << 20) + jar;
  long_header += '\x19' + testing::seven_zip_number(skipped.size()) + skipped + std::string("\x00\x00", 2);
  struct Case {
    std::string label;
    std::string bytes;
    Findings findings;
  };
  const Case cases[] = {
      {"a newc cpio name", testing::cpio_archive(testing::CpioForm::kNewc, {{long_name + ".jar", jar}}), {}},
      {"the longest odc cpio name",
       testing::cpio_archive(testing::CpioForm::kOdc, {{long_name.substr(0, 0777776), jar}}),
       {}},
      // The ZIP archive in the member list's last bytes, which 7-Zip skips.
      {"a plain 7z member list",
       testing::seven_zip_stored(jar, long_header),
       {"Archive scan failed: the 7z archive in front of the ZIP archive is not listed"}},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_.write("long.bin", c.bytes);
    t_largest = 0;
    t_watching = true;
    const Findings findings = FileScanner::scan_archive(path, static_cast<std::int64_t>(c.bytes.size()));
    t_watching = false;
    EXPECT_EQ(findings, c.findings) << c.label;
    EXPECT_LE(t_largest, kLargest) << c.label;
  }
}

// libarchive takes a file that starts with a spanning marker for an archive even without an end
// record, and looks ahead from the marker for the first local header however far off, through
// any bytes but the signatures of the central directory and the end records, which end its walk.
TEST_F(ArchiveTest, AFileThatStartsWithASpanningMarkerIsReadFromTheLocalHeaderAhead) {
  const std::string members =
      testing::local_member("readme.txt", "hello\n") + testing::local_member("evil.exe", "MZ\n");
  const std::string spanned("PK\x07\x08", 4);
  const Findings found = {"Executable in archive: evil.exe"};
  struct Case {
    std::string bytes;
    Findings findings;
  };
  const Case cases[] = {
      {spanned + members, found},
      {"PK00" + members, found},
      {spanned + "junk" + members, found},
      {"PK00" + std::string(200000, 'z') + members, found},  // past the blocks the file is read in
      {spanned + "xPK" + std::string("PK\x06\x07", 4) + "PK00" + spanned + members, found},
      // Where the walk ends, and from a file that starts with another record, nothing is written.
      {spanned + std::string("PK\x01\x02", 4) + members, {}},
      {"PK00junk" + std::string("PK\x06\x06", 4) + members, {}},
      {std::string("PK\x06\x06", 4) + members, {}},
      {std::string("PK\x01\x02", 4) + "junk" + members, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(inspect("spanned.zip", cases[i].bytes), cases[i].findings) << i;
    EXPECT_EQ(scan("spanned.zip", cases[i].bytes).threats, cases[i].findings) << i;
  }
  // Behind an end record the members are still read from the first local header on, as a reader
  // that passes over data in front of an archive reads them.
  EXPECT_EQ(inspect("spanned.zip", spanned + "junk" + end_record(0, 0, 0) + members),
            (Findings{"Executable in archive: evil.exe",
                      "Archive scan failed: the local header at byte 30 is in no central directory entry"}));
}

TEST_F(ArchiveTest, EndRecordIsFoundAsFarBackAsAnyExtractorLooks) {
  // The end record as far from the file's end as a comment or trailing bytes put it, around the
  // edges of the blocks the end is read in, up to where Info-ZIP's unzip still finds it (it
  // searches 66,000 bytes back in blocks of 8 KiB: a record that starts 74,192 bytes before the
  // end); one byte further is out of reach. A leading byte keeps the file from being read from
  // its local headers. Both when the end is read from the file and when the screen, having read
  // the file whole, searches its bytes.
  const std::vector<ZipMember> members = {{"payload.exe"}};
  const std::size_t archive = zip_bytes(members).size();
  const Findings found = {"Executable in archive: payload.exe"};
  for (const std::size_t comment : {std::size_t{0}, std::size_t{1}, std::size_t{4091}, std::size_t{4092},
                                    std::size_t{4093}, std::size_t{4094}, std::size_t{8184}, std::size_t{8185},
                                    std::size_t{8186}, std::size_t{8187}, std::size_t{65534}, std::size_t{65535}}) {
    const std::string bytes = "x" + zip_bytes(members, archive + comment);
    EXPECT_EQ(inspect("commented.zip", bytes), found) << comment;
    EXPECT_EQ(scan("commented.zip", bytes).threats, found) << comment;
  }
  for (const std::size_t trailing : {std::size_t{65536}, std::size_t{70000}, std::size_t{74192 - 22}}) {
    const std::string bytes = "x" + zip_bytes(members) + std::string(trailing, '\0');
    EXPECT_EQ(inspect("trailing.zip", bytes), found) << trailing;
    EXPECT_EQ(scan("trailing.zip", bytes).threats, found) << trailing;
  }
  const std::string far = "x" + zip_bytes(members) + std::string(74192 - 21, '\0');
  EXPECT_EQ(inspect("far.zip", far), Findings{});
  EXPECT_EQ(scan("far.zip", far).threats, Findings{});
  // A file that starts like an archive is read from its local headers as well, as libarchive
  // and 7-Zip read it whatever its end holds.
  EXPECT_EQ(inspect("far.zip", far.substr(1)), found);
}

TEST_F(ArchiveTest, StrayEndSignatureInOtherDataIsNoArchive) {
  // Text that ends with the end record's signature and fields pointing nowhere.
  const std::string bytes = "quarterly notes, nothing packed here\n" + end_record(3, 500, 7000);
  const ScanResult result = scan("notes.txt", bytes);
  EXPECT_TRUE(result.threats.empty()) << result.threats.front();
  EXPECT_EQ(result.threat_level, ThreatLevel::kClean);
}

TEST_F(ArchiveTest, ScreenMarksArchiveFindingsMaliciousAndKeepsLaterFindings) {
  // The member name puts "#!/" in the header: archive finding plus shebang finding.
  const ScanResult result = scan("shebang.zip", zip_bytes({{"#!/payload.exe"}}));
  EXPECT_EQ(result.threats, (Findings{"Executable in archive: #!/payload.exe", "Embedded shebang in non-script file"}));
  EXPECT_EQ(result.threat_level, ThreatLevel::kMalicious);

  // An empty archive (type "zip_empty") is not inspected.
  const ScanResult empty = scan("empty.zip", zip_bytes({}));
  EXPECT_EQ(empty.file_type, "zip_empty");
  EXPECT_EQ(empty.threat_level, ThreatLevel::kClean);
}

TEST_F(ArchiveTest, StoredArchiveWrittenByLibzipIsClean) {
  const fs::path path = dir_ / "stored.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  const std::string content(10000, 'A');
  zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
  const zip_int64_t index = zip_file_add(archive, "data.txt", source, 0);
  ASSERT_GE(index, 0);
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  ASSERT_EQ(zip_close(archive), 0);

  const auto outcome = FileScanner(clock_).scan(path.string());
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->file_type, "zip");
  EXPECT_TRUE(outcome->threats.empty());
  EXPECT_LT(outcome->entropy, 1.0);
}

// Extractors read the central directory to its end whatever its end record counts: an end record
// that counts fewer entries (Info-ZIP writes the count modulo 65536) hides none of the rest.
TEST_F(ArchiveTest, EntriesPastTheEndRecordsCountAreJudgedToo) {
  std::string undercounted = zip_bytes({{"readme.txt"}, {"evil.exe"}});
  const std::size_t end = undercounted.find(std::string("PK\x05\x06", 4));
  undercounted.replace(end + 8, 4, std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(inspect("undercounted.zip", undercounted), Findings{"Executable in archive: evil.exe"});
  // 65537 members, counted as 1.
  EXPECT_EQ(inspect("wrapped.zip", zip_bytes(plain_members(65537))), Findings{"Archive bomb: 65537 files (max 1000)"});
}

// A Windows extractor drops a name's trailing dots and blanks and takes "\\" for a separator.
TEST_F(ArchiveTest, MemberNamesAreJudgedAsWindowsWritesThem) {
  struct Case {
    std::string name;
    Findings findings;
  };
  const Case cases[] = {
      {"setup.exe.", {"Executable in archive: setup.exe."}},
      {"setup.exe ", {"Executable in archive: setup.exe "}},
      {"run.bat. . ", {"Executable in archive: run.bat. . "}},
      {"evil.exe\\.", {"Executable in archive: evil.exe\\."}},
      {"dir\\evil.exe", {"Executable in archive: dir\\evil.exe"}},
      {"tool.dll\\", {"Executable in archive: tool.dll\\"}},
      {"notes.txt.", {}},
      {"exe.", {}},
      {".exe. ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inspect("windows.zip", zip_bytes({{c.name}})), c.findings) << c.name;
  // Trailing dots do not hide an archive either.
  const std::vector<ZipMember> six = {{"one.zip."}, {"two.zip "}, {"three.7z"}, {"four.rar"}, {"five.xz"}, {"six.gz"}};
  EXPECT_EQ(inspect("six.zip", zip_bytes(six)), Findings{"Nested archive bomb: 6 archives inside"});
}

// Info-ZIP's unzip drops control characters and 0xFF bytes anywhere in a name and a VMS version
// (";" and digits) at its end, and takes a name made on MS-DOS in the OEM code page, which it
// turns into Latin-1. An executable is named as the archive stores it.
constexpr char kUnix = 3, kDos = 0;

// One member, its central entry made on `host`, with a central Unicode path field `unicode`.
std::string unzip_archive(char host, const std::string& name, const std::string& unicode) {
  std::string entry = testing::central_entry(
      name, "x\n", 0, unicode.empty() ? std::string() : testing::unicode_path_field(unicode, name));
  entry[5] = host;
  const std::string local = testing::local_member(name, "x\n");
  return local + entry + testing::end_record_with(1, entry.size(), local.size(), {});
}

TEST_F(ArchiveTest, MemberNamesAreJudgedAsInfoZipUnzipWritesThem) {
  const auto archive = unzip_archive;
  struct Case {
    char host;
    std::string name;
    Findings findings;
    std::string unicode = {};
  };
  const auto executable = [](const std::string& name) { return Findings{"Executable in archive: " + name}; };
  const Case cases[] = {
      {kUnix, "evil.exe;1", executable("evil.exe;1")},
      {kUnix, "evil.exe;", executable("evil.exe;")},
      {kUnix, "evil.exe;12", executable("evil.exe;12")},
      {kUnix, "evil.exe\r", executable("evil.exe\r")},
      {kUnix, "evil.exe\t", executable("evil.exe\t")},
      {kUnix, "evil.exe\n", executable("evil.exe\n")},
      {kUnix, "evil.e\rxe", executable("evil.e\rxe")},
      {kUnix,
       "evil.ex\x01"
       "e",
       executable("evil.ex\x01"
                  "e")},
      {kUnix, "evil.exe\x01", executable("evil.exe\x01")},
      {kUnix, "evil.exe\x1b", executable("evil.exe\x1b")},
      {kUnix, "evil.exe\x7f", executable("evil.exe\x7f")},
      // Not UTF-8: named in code page 437.
      {kUnix, "evil.exe\xff", executable("evil.exe\u00a0")},
      {kUnix, "evil.e\xffxe", executable("evil.e\u00a0xe")},
      // Written as evil.exe. and evil.exe, which Windows opens as evil.exe.
      {kUnix, "evil.exe.;1", executable("evil.exe.;1")},
      {kUnix, "evil.exe \t", executable("evil.exe \t")},
      {kUnix, "a;1/Tool.DLL;2", executable("a;1/Tool.DLL;2")},
      {kUnix,
       "e\tv\ni\rl.\x1b"
       "e\x7fx\x01"
       "e;0",
       executable("e\tv\ni\rl.\x1b"
                  "e\x7fx\x01"
                  "e;0")},
      {kUnix, "readme.txt", executable("run.bat;1"), "run.bat;1"},
      // unzip writes these harmlessly: only the last ";" counts, and only digits after it.
      {kUnix, "notes.txt;1", {}},
      {kUnix, "notes.txt\r", {}},
      {kUnix, "evil.exe;1;", {}},
      {kUnix, "evil.exe;1;2", {}},
      {kUnix, "evil.exe;+1", {}},
      {kUnix, "evil.exe; 1", {}},
      {kUnix, "evil.exe;1 ", {}},
      {kUnix, "evil;1/notes.txt", {}},
      // Only a name made on MS-DOS is taken in the OEM code page: "\xd5" becomes "i", "\x98"
      // 0xFF, which is dropped, and 0xFF a no-break space, which stays.
      {kDos, "setup.ms\xd5", executable("setup.ms\u2552")},
      {kDos, "evil.exe\x98", executable("evil.exe\u00ff")},
      {kDos, "tool.dll;2\x98", executable("tool.dll;2\u00ff")},
      {kUnix, "setup.ms\xd5", {}},
      {kUnix, "evil.exe\x98", {}},
      {kDos, "evil.exe\xff", {}},
      {kDos, "notes.txt\xd5", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspect("unzip.zip", archive(c.host, c.name, c.unicode)), c.findings)
        << static_cast<int>(c.host) << " " << ::testing::PrintToString(c.name);
  }
  // A local header's names give way to the central entry's: unzip writes notes.txt.
  std::string local_only =
      zip_bytes({{"notes.txt", 0, "notes.txt;1", "", testing::unicode_path_field("run.bat;1", "x")}});
  EXPECT_EQ(inspect("local.zip", local_only), Findings{});
  // Archives are counted as unzip writes them too.
  const std::vector<ZipMember> six = {{"one.zip;1"},    {"two.zip\r"}, {"three.7z;"},
                                      {"four.rar\x01"}, {"five.xz"},   {"six.gz"}};
  EXPECT_EQ(inspect("six.zip", zip_bytes(six)), Findings{"Nested archive bomb: 6 archives inside"});
  // The screen marks such an archive malicious.
  const ScanResult result = scan("vms.zip", archive(kUnix, "evil.exe;1", ""));
  EXPECT_EQ(result.threat_level, ThreatLevel::kMalicious);
  EXPECT_EQ(result.threats, executable("evil.exe;1"));
}

// Info-ZIP's unzip keeps the first 4095 bytes of a name before it drops anything, and writes a
// Unicode path field's name, in a locale whose characters are not UTF-8 (the C locale), decoded
// however loosely and with every character outside ASCII as "#U" and four hex digits or "#L"
// and six, then cut the same way. The cases are as unzip 6.00 writes them in either locale; an
// executable is named as the archive stores it.
TEST_F(ArchiveTest, LongAndUnicodeNamesAreJudgedAsInfoZipUnzipCutsThem) {
  const auto folders = [](const std::string& folder) {
    std::string out;
    for (int i = 0; i < 16; ++i) out += folder + "/";
    return out;
  };
  std::string digits;
  for (int i = 0; i < 4100; ++i) digits += static_cast<char>('0' + i % 10);
  const std::string deep = folders(std::string(250, 'f'));
  // Sixteen folders, then a name whose ".exe" ends at byte 4095, and more.
  const std::string cut_to_exe = deep + std::string(4095 - deep.size() - 4, 'b') + ".exeQQQQ.txt";
  const std::string cut_to_txt = deep + std::string(4095 - deep.size() - 8, 'b') + ".exe.txtQQQQ";
  // As long escaped as `cut_to_exe`, and far shorter in UTF-8.
  const std::string escaped_to_exe = folders(repeated("\u00e9", 42)) + std::string(43, 'b') + ".exeQQQQ.txt";
  const std::string astral_to_exe = folders(repeated("\U0001F600", 31)) + std::string(107, 'b') + ".exeQQQQ.txt";
  struct Case {
    std::string name;
    std::string unicode;
    Findings findings;
  };
  const auto executable = [](const std::string& name) { return Findings{"Executable in archive: " + name}; };
  const std::string controls = "evil.exe" + std::string(4100, '\x01') + ".txt";
  const Case cases[] = {
      // Written as evil.exe, evil.exe and .../b...b.exe.
      {controls, "", executable(controls)},
      {"evil.exe;" + digits + ".txt", "", executable("evil.exe;" + digits + ".txt")},
      {cut_to_exe, "", executable(cut_to_exe)},
      // Written as evil.exe.txt (4095 bytes, not cut), evil.exe.tx, .../b...b.exe.txt and x...x.
      {"evil.exe" + std::string(4083, '\x01') + ".txt", "", {}},
      {"evil.exe" + std::string(4084, '\x01') + ".txt", "", {}},
      {cut_to_txt, "", {}},
      {std::string(5000, 'x') + ".txt", "", {}},
      // The same cut of a Unicode path field's name.
      {"readme.txt", controls, executable(controls)},
      {"readme.txt", cut_to_exe, executable(cut_to_exe)},
      {"readme.txt", cut_to_txt, {}},
      // Written so only in the C locale: cut after escaping, and decoded loosely ("\xc0\xae" is
      // a ".", "\xc0\x80" a NUL that ends the name); not UTF-8, the names are shown in code page 437.
      {"readme.txt", escaped_to_exe, executable(escaped_to_exe)},
      {"readme.txt", astral_to_exe, executable(astral_to_exe)},
      {"readme.txt",
       "evil\xc0\xae"
       "exe",
       executable("evil\u2514\u00ab"
                  "exe")},
      {"readme.txt", "evil.exe\xc0\x80.txt", executable("evil.exe\u2514\u00c7.txt")},
      // Written as a#U00e9b.txt; and refused in the C locale, where it cannot be decoded, and in
      // a UTF-8 locale written as stored without the 0xFF.
      {"readme.txt", "a\u00e9b.txt", {}},
      {"readme.txt",
       "evil\xc0\xae"
       "exe\xff",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inspect("long.zip", unzip_archive(kUnix, c.name, c.unicode)), c.findings)
        << c.name.size() << " " << c.unicode.size() << " " << ::testing::PrintToString(c.unicode.substr(0, 40));
  }
}

// Each reading an extractor may take of the end records and fields gives its members; readings
// that list different members are a finding after the others.
TEST_F(ArchiveTest, EveryReadingOfTheArchiveIsJudgedAndDisagreementIsAFinding) {
  using namespace testing;
  const std::string good = "readme.txt", bad = "evil.exe", data = "hello\n";
  std::string locals = local_member(good, data);
  const std::size_t bad_at = locals.size();
  locals += local_member(bad, data);
  const std::string both = central_entry(good, data, 0) + central_entry(bad, data, bad_at);
  const std::string one = central_entry(good, data, 0);

  // A ZIP64 record in front of a 32-bit end record whose fields are not all ones.
  std::string zip64 = locals + one + both;
  const std::size_t record = zip64.size();
  zip64 += zip64_end_record(2, both.size(), locals.size() + one.size()) + zip64_locator(record);
  zip64 += end_record_with(1, one.size(), locals.size(), {});
  EXPECT_EQ(inspect("zip64.zip", zip64),
            (Findings{"Executable in archive: evil.exe",
                      "Archive scan failed: the end record at byte 332 and the ZIP64 end record at byte 256 list "
                      "different members"}));

  // An empty end record in the real one's comment.
  const std::string commented =
      locals + both + end_record_with(2, both.size(), locals.size(), end_record_with(0, 0, 0, {}));
  EXPECT_EQ(inspect("commented.zip", commented),
            (Findings{"Executable in archive: evil.exe",
                      "Archive scan failed: the end record at byte 222 and the end record at byte 200 list different "
                      "members"}));

  // Two Unicode path fields: the first names the executable.
  const std::string fields = unicode_path_field(bad, good) + unicode_path_field(good, good);
  const std::string entry = central_entry(good, data, 0, fields);
  EXPECT_EQ(inspect("unicode.zip", local_member(good, data) + entry +
                                       end_record_with(1, entry.size(), 30 + good.size() + data.size(), {})),
            Findings{"Executable in archive: evil.exe"});

  // A local header between the members that no entry points to: streaming extractors write it.
  std::string hidden = local_member(good, data);
  hidden += local_member(bad, data);
  const std::string listed = central_entry(good, data, 0);
  EXPECT_EQ(inspect("hidden.zip", hidden + listed + end_record_with(1, listed.size(), hidden.size(), {})),
            (Findings{"Executable in archive: evil.exe",
                      "Archive scan failed: the local header at byte 46 is in no central directory entry"}));
}

// Without a central directory, a member whose size only a data descriptor behind its data gives
// ends where only decompressing it tells: the walk cannot go past it.
TEST_F(ArchiveTest, AMemberWhoseEndOnlyDecompressingTellsIsDamage) {
  std::string bytes = testing::local_member("a.txt", "x");
  bytes[6] = '\x08';  // sizes in a data descriptor
  bytes[8] = '\x08';  // deflated
  EXPECT_EQ(inspect("streamed.zip", bytes + testing::local_member("b.exe", "y")),
            Findings{"Archive scan failed: only decompressing tells where the member at byte 0 ends"});
  // Stored, it ends at the descriptor that counts its bytes.
  std::string stored = testing::local_member("a.txt", "x");
  stored[6] = '\x08';
  std::string descriptor("PK\x07\x08", 4);
  testing::put_le(descriptor, 0, 4);
  testing::put_le(descriptor, 1, 4);
  testing::put_le(descriptor, 1, 4);
  EXPECT_EQ(inspect("descriptor.zip", stored + descriptor + testing::local_member("b.exe", "y")),
            Findings{"Executable in archive: b.exe"});
}

// A stored member's data of descriptor signatures that do not count its bytes ends at the first
// one that does, wherever that lies against the pieces the file is read in (64 KiB); at the
// file's end a 32-bit size is enough.
TEST_F(ArchiveTest, TheDescriptorThatCountsAStoredMembersBytesEndsItWhereverItLies) {
  std::string header = testing::local_member("a.txt", "");
  header[6] = '\x08';
  const std::string signature("PK\x07\x08", 4);
  const auto member = [&](std::size_t data_size) {
    std::string data;
    while (data.size() < data_size) data += signature;
    data.resize(data_size);
    std::string descriptor = signature;
    testing::put_le(descriptor, 0xFFFFFFFF, 4);  // a CRC no size is
    testing::put_le(descriptor, data_size, 4);
    return header + data + descriptor;
  };
  const std::size_t block = 64 * 1024;
  for (std::size_t end = block - 40; end <= block + 8; ++end) {
    const std::size_t data_size = end - header.size();
    std::string descriptor_last = member(data_size);
    EXPECT_EQ(inspect("descriptor.zip", descriptor_last + testing::local_member("b.exe", "y")),
              Findings{"Executable in archive: b.exe"})
        << data_size;
    // Cut after the 32-bit size: the member ends there, and nothing follows.
    EXPECT_EQ(inspect("descriptor.zip", descriptor_last), Findings{}) << data_size;
    descriptor_last.pop_back();
    EXPECT_EQ(inspect("descriptor.zip", descriptor_last),
              Findings{"Archive scan failed: no data descriptor ends the member at byte 0"})
        << data_size;
  }
}

}  // namespace
}  // namespace oxlan::gate_probe
