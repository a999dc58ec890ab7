/*
 * Checks the file scanner against files written into a fresh folder for each test, and against a
 * few special files. Most tests pass a path to the fixture's scan and compare the level, findings,
 * type, size, digest and entropy of the result, while the suffix, magic, entropy and PDF helpers
 * are also called directly on strings. The expected values fix the order of the rules too: suffix,
 * kind of file and size can refuse a file before its content is read, and the findings from the
 * content come after.
 */
#include "gate_probe/file_scanner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json_text.hpp"
#include "support/test_support.hpp"

namespace oxlan::gate_probe {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::TempDir;

constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The test framework builds a new fixture for each test, so no file or scanner state carries over
// from one to the next.
class FileScannerTest : public ::testing::Test {
 protected:
  // For paths that must give a result, even a refusal. A scan error is recorded as a test failure
  // and an empty result is returned, so the calling test runs on; a test that expects an error has
  // to call scanner_ itself.
  ScanResult scan(const fs::path& path) {
    auto outcome = scanner_.scan(path.string());
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome ? *outcome : ScanResult{};
  }

  TempDir dir_;
  common::ManualClock clock_;
  // Declared after clock_, because members are built in the order of their declaration and the
  // scanner is constructed from the clock.
  FileScanner scanner_{clock_};
};

TEST(MagicTest, DetectsEveryTableEntryAndNothingFromShortOrEmptyHeaders) {
  // Each prefix is tried with bytes after it and alone, so a match may not need more than the
  // prefix. An entry hidden by another entry of a different type would fail here as well.
  for (const auto& signature : MAGIC_BYTES) {
    EXPECT_EQ(FileScanner::detect_magic(std::string(signature.prefix) + "rest"), signature.file_type);
    EXPECT_EQ(FileScanner::detect_magic(signature.prefix), signature.file_type);
  }
  EXPECT_EQ(FileScanner::detect_magic(""), "unknown");
  // One byte short of the ELF prefix. The literal is split because E is a hexadecimal digit and
  // would otherwise be read as part of the \x7f escape.
  EXPECT_EQ(FileScanner::detect_magic("\x7f"
                                      "EL"),
            "unknown");
  EXPECT_EQ(FileScanner::detect_magic("mz lower case"), "unknown");
  EXPECT_EQ(FileScanner::detect_magic("<HTML>"), "unknown");
}

TEST(SuffixTest, TakesTheLastDotOfTheLastComponent) {
  // A dot counts only inside the last component, and neither as its first nor as its last
  // character. A trailing "/" or "/." is dropped first, so "dir/x.app/." still gives ".app", while
  // the dot in "a.b/c" belongs to the folder and gives nothing. Suffixes come back in lower case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"archive.tar.gz", ".gz"},
      {".bashrc", ""},
      {"name.", ""},
      {"Setup.EXE", ".exe"},
      {"tool.AppImage", ".appimage"},
      {"dir/x.app/", ".app"},
      {"dir/x.app/.", ".app"},
      {"a.b/c", ""},
      {".zip", ""},
      {"x.zip/", ".zip"},
      {"..", ""},
      {"plain", ""},
  };
  for (const auto& [name, suffix] : cases) EXPECT_EQ(path_suffix(name), suffix) << name;
}

TEST_F(FileScannerTest, RefusalsBeforeReading) {
  const fs::path missing = dir_ / "missing.txt";
  // A missing file is a blocked result and not an error, and the fields that need the file's
  // content keep their empty values.
  ScanResult result = scan(missing);
  EXPECT_EQ(result.threat_level, ThreatLevel::kBlocked);
  EXPECT_EQ(result.threats, std::vector<std::string>{"File not found: " + missing.string()});
  EXPECT_EQ(result.file_size, 0);
  EXPECT_EQ(result.file_type, "");
  EXPECT_EQ(result.sha256, "");
  EXPECT_EQ(result.entropy, 0.0);
  EXPECT_GE(result.scan_time_ms, 0.0);

  // The content would also match the pe signature, but the suffix rule answers first, so its
  // finding stands alone. The size of 10 is still filled in, though nothing was read.
  result = scan(dir_.write("setup.EXE", "MZ payload"));
  EXPECT_EQ(result.threats, std::vector<std::string>{"Blocked extension: .exe"});
  EXPECT_EQ(result.threat_level, ThreatLevel::kBlocked);
  EXPECT_EQ(result.sha256, "") << "a refused suffix is never read";
  EXPECT_EQ(result.file_size, 10);

  EXPECT_EQ(scan(dir_.write("tool.AppImage", "x")).threats, std::vector<std::string>{"Blocked extension: .appimage"});

  // The suffix rule also comes before the check for folders: this folder is refused for its name,
  // while one without a blocked suffix is an error, as the next test shows.
  fs::create_directory(dir_ / "bundle.app");
  EXPECT_EQ(scan(dir_ / "bundle.app").threats, std::vector<std::string>{"Blocked extension: .app"});

  // A file below a regular file: no such entry.
  const fs::path under_file = dir_.write("plain.txt", "x") / "child";
  EXPECT_EQ(scan(under_file).threats, std::vector<std::string>{"File not found: " + under_file.string()});
}

TEST_F(FileScannerTest, DirectoryIsAnErrorForTheCaller) {
  fs::create_directory(dir_ / "folder");
  // Calls the scanner directly, since the fixture's scan would count the expected error as a
  // failure.
  const auto outcome = scanner_.scan((dir_ / "folder").string());
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("Is a directory"), std::string::npos);
}

TEST_F(FileScannerTest, ExactlyTheSizeLimitIsScreenedOneByteMoreIsRefusedUnread) {
  const fs::path at_limit = dir_ / "at_limit.dat";
  dir_.write("at_limit.dat", "");
  // Growing the file this way fills it with zero bytes without the test having to build the
  // content in memory. A single repeated byte has an entropy of 0, so no entropy finding gets in
  // the way of the size rule.
  fs::resize_file(at_limit, FileScanner::MAX_SCAN_SIZE);
  ScanResult result = scan(at_limit);
  EXPECT_EQ(result.threat_level, ThreatLevel::kClean);
  EXPECT_EQ(result.file_size, FileScanner::MAX_SCAN_SIZE);
  EXPECT_EQ(result.file_type, "unknown");
  EXPECT_EQ(result.sha256, "20492a4d0d84f8beb1767f6616229f85d44c2827b64bdbfb260ee12fa1109e0e");

  fs::resize_file(at_limit, FileScanner::MAX_SCAN_SIZE + 1);
  result = scan(at_limit);
  EXPECT_EQ(result.threat_level, ThreatLevel::kBlocked);
  // The message rounds to one decimal, so the one byte over the limit does not show in it;
  // file_size holds the exact number.
  EXPECT_EQ(result.threats, std::vector<std::string>{"File too large: 100.0MB"});
  EXPECT_EQ(result.file_size, FileScanner::MAX_SCAN_SIZE + 1);
  EXPECT_EQ(result.sha256, "");

  // Shows the unit of the message: one MB is 1024 * 1024 bytes.
  fs::resize_file(at_limit, 150 * 1024 * 1024);
  EXPECT_EQ(scan(at_limit).threats, std::vector<std::string>{"File too large: 150.0MB"});
}

TEST_F(FileScannerTest, DisguisedExecutablesAreMaliciousWithoutEntropy) {
  ScanResult result = scan(dir_.write("program", std::string("\x7f"
                                                             "ELF\x02\x01\x01",
                                                             7) +
                                                     std::string(64, '\0')));
  EXPECT_EQ(result.threat_level, ThreatLevel::kMalicious);
  // The two blanks in a row are where the suffix would stand; this file has none.
  EXPECT_EQ(result.threats, std::vector<std::string>{"Disguised executable: elf binary with  extension"});
  EXPECT_EQ(result.file_type, "elf");
  EXPECT_EQ(result.sha256.size(), 64u);
  // Seven of the 71 bytes differ from the zeros, so the true entropy is above 0. The field stays 0
  // because a disguised executable is reported without its entropy being worked out, although its
  // digest is.
  EXPECT_EQ(result.entropy, 0.0);

  result = scan(dir_.write("notes.txt", "MZ and some text"));
  EXPECT_EQ(result.threats, std::vector<std::string>{"Disguised executable: pe binary with .txt extension"});
}

TEST_F(FileScannerTest, EmptyFileIsCleanWithTheEmptyDigest) {
  const ScanResult result = scan(dir_.write("empty.txt", ""));
  EXPECT_EQ(result.threat_level, ThreatLevel::kClean);
  EXPECT_EQ(result.file_type, "unknown");
  EXPECT_EQ(result.entropy, 0.0);
  EXPECT_EQ(result.sha256, kEmptySha256);
}

TEST_F(FileScannerTest, ScreeningHandsBackTheLeadingBytesItRead) {
  // Four bytes longer than the lookup size, so the bytes handed back must stop before "tail".
  const std::string big = std::string(FileScanner::CONTENT_LOOKUP_SIZE, 'a') + "tail";
  const struct {
    std::string name, content, leading;
  } cases[] = {
      {"small.txt", "hello", "hello"},
      {"big.txt", big, big.substr(0, FileScanner::CONTENT_LOOKUP_SIZE)},
      {"tool.exe", "MZ refused unread", ""},
  };
  // The same file goes through screen and scan, which must agree on findings and digest. The
  // refused .exe hands back no bytes, since it was never opened for its content.
  for (const auto& c : cases) {
    const fs::path path = dir_.write(c.name, c.content);
    const auto screened = scanner_.screen(path.string());
    ASSERT_TRUE(screened) << c.name;
    EXPECT_EQ(std::string_view(screened->leading_bytes), c.leading) << c.name;
    const ScanResult scanned = scan(path);
    EXPECT_EQ(screened->result.threats, scanned.threats) << c.name;
    EXPECT_EQ(screened->result.sha256, scanned.sha256) << c.name;
  }
}

TEST_F(FileScannerTest, EntropyAboveSevenAndAHalfIsSuspicious) {
  std::string every_byte;
  // Each of the 256 values occurs once, so each has probability 1/256 and contributes 8 bits: the
  // entropy is exactly 8, the highest possible for bytes.
  for (int value = 0; value < 256; ++value) every_byte += static_cast<char>(value);
  ScanResult result = scan(dir_.write("random.bin.dat", every_byte));
  EXPECT_EQ(result.file_type, "unknown");
  EXPECT_EQ(result.entropy, 8.0);
  EXPECT_EQ(result.threats, std::vector<std::string>{"High entropy: 8.00/8.0 (possible encrypted payload)"});
  EXPECT_EQ(result.threat_level, ThreatLevel::kSuspicious);

  // 128 values once and 64 values twice: exactly 7.5, which is not above the threshold.
  std::string seven_and_a_half;
  // Of the 256 bytes, 128 values at 1/256 give 128 * 8/256 = 4 bits and 64 values at 2/256 give 64
  // * 2 * 7/256 = 3.5 bits. These sums are exact in binary floating point, so the comparison with
  // 7.5 can be exact as well.
  for (int value = 0; value < 128; ++value) seven_and_a_half += static_cast<char>(value);
  for (int round = 0; round < 2; ++round) {
    for (int value = 128; value < 192; ++value) seven_and_a_half += static_cast<char>(value);
  }
  result = scan(dir_.write("half.dat", seven_and_a_half));
  EXPECT_EQ(result.entropy, 7.5);
  EXPECT_TRUE(result.threats.empty());
  EXPECT_EQ(result.threat_level, ThreatLevel::kClean);

  EXPECT_EQ(FileScanner::calculate_entropy(""), 0.0);
  EXPECT_EQ(FileScanner::calculate_entropy("aaaa"), 0.0);
  EXPECT_EQ(FileScanner::calculate_entropy("abab"), 1.0);
}

TEST_F(FileScannerTest, EntropyDoesNotDependOnHowTheFileIsSplitIntoBlocks) {
  // Byte values that first appear only in a later read block must still be counted; a file
  // this large is digested on a second thread while its blocks are counted.
  std::string content(5 * 1024 * 1024 + 17, 'a');
  // The rare bytes lie in the second and third mebibyte and at the very end of the file, so a
  // count that drops a later block, or the short last one, changes the entropy.
  content[(1 << 20) + 17] = 'b';
  content[(2 << 20) + 5] = 'c';
  content.back() = 'd';
  const ScanResult result = scan(dir_.write("blocks.dat", content));
  // The reference values are worked out over the whole string at once. The entropy comparison
  // allows a few units in the last place, as the terms may be added in another order.
  EXPECT_DOUBLE_EQ(result.entropy, FileScanner::calculate_entropy(content));
  EXPECT_GT(result.entropy, 0.0);
  EXPECT_EQ(result.sha256, common::sha256_hex(content));
  EXPECT_EQ(result.file_size, static_cast<std::int64_t>(content.size()));
}

TEST_F(FileScannerTest, ShebangRuleLooksOnlyAtTheHeaderOfNonScripts) {
  struct Case {
    std::string name;
    std::string content;
    bool flagged;
  };
  // With 8189 bytes in front, the three of "#!/" end exactly at the 8192-byte header. One more "x"
  // moves them to bytes 8190 to 8192, and the last one falls outside. Content that starts with a
  // shebang is a script by type, and .py, .sh and .rb files are exempt by suffix in either case.
  const std::string filler(8189, 'x');
  const Case cases[] = {
      {"notes.txt", "hello #!/bin/sh", true},
      {"notes2.txt", "#!/bin/sh\necho hi", false},  // type "script"
      {"notes3.dat", "#!/usr/bin/env python", false},
      {"run.py", "x = 1  #!/usr/bin/python", false},
      {"run.sh", "echo #!/bin/sh", false},
      {"tool.RB", "puts 1 #!/ruby", false},
      {"edge_in.txt", filler + "#!/", true},     // bytes 8189..8191: inside the header
      {"edge_out.txt", filler + "x#!/", false},  // straddles byte 8192
      {"late.txt", std::string(9000, 'x') + "#!/bin/sh", false},
  };
  for (const auto& c : cases) {
    const ScanResult result = scan(dir_.write(c.name, c.content));
    // Looks at the last finding, since the shebang rule adds its own after those of the earlier
    // rules.
    const bool flagged = !result.threats.empty() && result.threats.back() == "Embedded shebang in non-script file";
    EXPECT_EQ(flagged, c.flagged) << c.name;
    EXPECT_EQ(result.threat_level, c.flagged ? ThreatLevel::kSuspicious : ThreatLevel::kClean) << c.name;
  }
}

TEST_F(FileScannerTest, SpecialFilesAreRefusedWithoutWaiting) {
  // The .txt suffix lets the path pass the suffix rule, so the refusal comes from the kind of
  // file.
  const fs::path fifo = dir_ / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer: a blocking open or read would never return.
  const ScanResult result = scan(fifo);
  EXPECT_EQ(result.threat_level, ThreatLevel::kBlocked);
  EXPECT_EQ(result.threats, std::vector<std::string>{"Not a regular file: " + fifo.string()});
  EXPECT_EQ(result.sha256, "");

  const ScanResult device = scan("/dev/null");
  EXPECT_EQ(device.threats, std::vector<std::string>{"Not a regular file: /dev/null"});
}

// Runs `body` in a child process that has taken the identity of an unprivileged user (nobody)
// and answers what `body` answered there. Root reads every file, so a refusal for want of
// permission can only be seen under another identity.
std::string as_unprivileged_user(const std::function<std::string()>& body) {
  constexpr uid_t kNobody = 65534;
  // The child writes its answer into channel[1] and the parent reads it from channel[0]; each
  // closes the end it does not use.
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    // The order matters: groups go first and the user last, because a process that has given up
    // root may no longer change its groups. Setting the real, effective and saved ids together
    // leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    // The child leaves through _exit on each path after this, so the copies of the fixture and the
    // test framework it got from fork are not torn down, which would delete the parent's folder.
    const std::string answer = body();
    std::size_t written = 0;
    // A write to a pipe may take fewer bytes than asked, so it goes on from where the last one
    // stopped.
    while (written < answer.size()) {
      const ssize_t n = ::write(channel[1], answer.data() + written, answer.size() - written);
      if (n <= 0) ::_exit(3);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  // Reading goes on until the end of the pipe, which comes only once no write end is open; that is
  // why the parent closed its own. Waiting for the child first could hang, as a child with a long
  // answer blocks until someone reads.
  std::string answer;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The number is the raw wait status, not the exit code: a child that could not change its
  // identity exits with 2, which shows as 512 on Linux.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed with status " + std::to_string(status);
  return answer;
}

TEST_F(FileScannerTest, UnreadableFileIsRefused) {
  const fs::path secret = dir_.write("secret.txt", "top secret");
  fs::permissions(secret, fs::perms::none);
  // Answers in text, because under root it runs in a child process and only bytes come back
  // through the pipe. An error is not valid JSON, so it fails the parse below and is printed
  // whole.
  const auto scan_secret = [&] {
    const auto outcome = scanner_.scan(secret.string());
    return outcome ? common::dumps(outcome->to_dict()) : "error: " + outcome.error();
  };
  std::string answer;
  if (::geteuid() == 0) {
    // The folder is the user's, the file is root's and closed to everyone else.
    ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
    answer = as_unprivileged_user(scan_secret);
  } else {
    answer = scan_secret();
  }
  // These arguments make a parse failure return a discarded value instead of throwing.
  const common::Json result = common::Json::parse(answer, nullptr, false);
  ASSERT_FALSE(result.is_discarded()) << answer;
  EXPECT_EQ(result["threat_level"], "BLOCKED");
  EXPECT_EQ(result["threats"], common::Json::array({"Permission denied: " + secret.string()}));
  // Looking up the size needs access to the folder but not to the file, so the 10 bytes of "top
  // secret" are reported even though the file cannot be opened.
  EXPECT_EQ(result["file_size"], 10);
  EXPECT_EQ(result["sha256"], "");
}

TEST_F(FileScannerTest, TypeAndSizeComeFromWhatWasReadNotFromTheReportedSize) {
  // Kernel files report a size of 0 whatever they hold, like a file that grows after it was
  // looked up: this thread's name file holds the name given here, the start of an ELF header.
  const fs::path name_file = "/proc/thread-self/comm";
  // The kernel writes at most 16 bytes here, the closing zero included.
  char saved[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME,
                    "\x7f"
                    "ELF"),
            0);
  struct stat status {};
  ASSERT_EQ(::stat(name_file.c_str(), &status), 0);
  const ScanResult result = scan(name_file);
  ::prctl(PR_SET_NAME, saved);

  // The checks wait until the thread has its old name back, because a failed ASSERT leaves the
  // test at once and would skip the restoring call. This one confirms the premise that the
  // reported size is 0.
  ASSERT_EQ(status.st_size, 0);
  EXPECT_EQ(result.file_type, "elf");
  EXPECT_EQ(result.threats, std::vector<std::string>{"Disguised executable: elf binary with  extension"});
  EXPECT_EQ(result.threat_level, ThreatLevel::kMalicious);
  // The four bytes of the name and the newline the kernel puts after it.
  EXPECT_EQ(result.file_size, 5);
  EXPECT_EQ(result.sha256, common::sha256_hex("\x7f"
                                              "ELF\n"));
}

TEST_F(FileScannerTest, PdfMarkersAreReportedInTableOrder) {
  struct Case {
    std::string body;
    std::vector<std::string> findings;
  };
  // In the order of the marker table, so that the cases can name findings by index. The second
  // case lists the markers in reverse and must still give this order, and a repeated marker is
  // reported once.
  const std::vector<std::string> all = {"JavaScript embedded in PDF",
                                        "JavaScript action in PDF",
                                        "Launch action in PDF (can execute commands)",
                                        "Auto-execute action in PDF",
                                        "Additional actions in PDF",
                                        "Rich media in PDF (Flash/video)",
                                        "Object stream (can hide malicious content)",
                                        "URI action in PDF"};
  // Names are compared in full and with case, after escapes are resolved: "#61" is "a" and "#4a"
  // is "J", so "/J#61vaScript" and "/#4aS" both match. In the last case "/J#53x" spells "/JSx", a
  // longer name, and "#ip" and the cut-off "#2" are no escapes but part of the name, so nothing is
  // found.
  const Case cases[] = {
      {"/JavaScript /JS /JavaScript", {all[0], all[1]}},
      {"/URI /ObjStm /RichMedia /AA /OpenAction /Launch /JS /JavaScript", all},
      // A name ends at any delimiter, and "#xx" escapes spell the same name.
      {"/JS( /javascript /URI( /AA<< /Js ", {all[1], all[4], all[7]}},
      {"<</S/J#61vaScript/#4aS(app.alert)>> /O#70en#41ction", {all[0], all[1], all[3]}},
      {"/Launch/JS", {all[1], all[2]}},
      {"/JSON /AAA /URIs /J#53x /Js#20 /JavaScr#ipt /JS#2", {}},
  };
  int index = 0;
  for (const auto& c : cases) {
    // The search alone and the full scan must agree, which also shows that no other rule adds a
    // finding to these files.
    EXPECT_EQ(FileScanner::scan_pdf("%PDF-1.7\n" + c.body), c.findings) << c.body;
    const ScanResult result = scan(dir_.write("doc" + std::to_string(index++) + ".pdf", "%PDF-1.7\n" + c.body));
    EXPECT_EQ(result.file_type, "pdf");
    EXPECT_EQ(result.threats, c.findings);
    EXPECT_EQ(result.threat_level, c.findings.empty() ? ThreatLevel::kClean : ThreatLevel::kSuspicious);
  }
}

TEST_F(FileScannerTest, PdfHeaderWithinTheFirstKilobyteMakesAPdf) {
  struct Case {
    std::string content;
    std::string file_type;
    std::vector<std::string> findings;
  };
  const std::string launch = "%PDF-1.7 /Launch";
  // The header must start within the first 1024 bytes: offset 1023 is the last that counts, even
  // though the rest of the header lies beyond. At 1024 the file is no PDF and its /Launch is not
  // reported.
  const Case cases[] = {
      {std::string(1023, ' ') + launch, "pdf", {"Launch action in PDF (can execute commands)"}},
      {std::string(1024, ' ') + launch, "unknown", {}},
      // Another format's header in front: its type stays, the PDF inside is still searched.
      {"GIF89a" + launch, "gif", {"Launch action in PDF (can execute commands)"}},
  };
  int index = 0;
  for (const auto& c : cases) {
    const ScanResult result = scan(dir_.write("lead" + std::to_string(index++) + ".dat", c.content));
    EXPECT_EQ(result.file_type, c.file_type) << index;
    EXPECT_EQ(result.threats, c.findings) << index;
  }
}

TEST_F(FileScannerTest, PdfMarkerAcrossAReadBlockBoundaryIsFound) {
  // The 9 header bytes and the blanks add up to 2^20 - 4, so "/Ope" ends the first mebibyte and
  // "nAction" starts the next. A search that looked at each block alone would miss the marker.
  std::string content = "%PDF-1.4\n" + std::string((1 << 20) - 9 - 4, ' ') + "/OpenAction" + std::string(100, ' ');
  const ScanResult result = scan(dir_.write("split.pdf", content));
  EXPECT_EQ(result.threats, std::vector<std::string>{"Auto-execute action in PDF"});
}

TEST_F(FileScannerTest, HighEntropyPdfStaysSuspicious) {
  std::string content = "%PDF-1.4 /JavaScript ";
  // The 4096 evenly spread bytes outweigh the 21 in front of them, which keeps the entropy close
  // to 8 and above the 7.5 threshold.
  for (int round = 0; round < 16; ++round) {
    for (int value = 0; value < 256; ++value) content += static_cast<char>(value);
  }
  const ScanResult result = scan(dir_.write("dense.pdf", content));
  ASSERT_EQ(result.threats.size(), 2u);
  // Only the start is compared, as the figure depends on the exact mix of bytes. The entropy
  // finding comes before the PDF ones, and two suspicious findings together do not raise the level
  // to malicious.
  EXPECT_EQ(result.threats[0].rfind("High entropy: ", 0), 0u);
  EXPECT_EQ(result.threats[1], "JavaScript embedded in PDF");
  EXPECT_EQ(result.threat_level, ThreatLevel::kSuspicious);
}

}  // namespace
}  // namespace oxlan::gate_probe
