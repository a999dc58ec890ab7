// The engine's pre-scan against an input that changes under it, and against large inputs: it
// opens the input once, never waits on what it opened, and digests all of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "darize_engine/engine.hpp"
#include "engine_fixture.hpp"

namespace oxlan::darize {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::TempDir;

class PrescanInputTest : public testing::EngineFixture {
 protected:
  // A store with one colony record, so that every pre-scan also takes the input's digest.
  void write_colony_record(const std::string& digest, const std::string& label) {
    fs::create_directories(paths().oxlan_home());
    std::ofstream(paths().threat_db()) << R"({"a": {"exact_hash": ")" + digest + R"(", "threat_label": ")" + label +
                                              R"("}})";
  }
};

// A path that is a plain file one moment and a FIFO with no writer the next: no pre-scan may
// wait for a writer. A pre-scan that does is released by opening the FIFO for writing, and the
// test fails.
TEST_F(PrescanInputTest, NeverWaitsOnAnInputSwappedForAFifo) {
  TempDir dir;
  write_colony_record(common::sha256_hex("elsewhere"), "Other");
  const fs::path input = dir / "input.txt";
  const fs::path plain = dir.write("plain.keep", "plain words\n");
  const fs::path fifo = dir / "fifo.keep";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  std::atomic<bool> stop{false};
  std::jthread swapper([&] {
    const fs::path next = dir / "next";
    while (!stop.load()) {
      for (const fs::path& source : {plain, fifo}) {
        if (::link(source.c_str(), next.c_str()) == 0) (void)::rename(next.c_str(), input.c_str());
      }
    }
  });

  Darize engine = make();
  constexpr int kRuns = 20000;
  std::atomic<int> done{0};
  std::future<std::vector<std::string>> scans = std::async(std::launch::async, [&] {
    std::vector<std::string> unexpected;
    for (int i = 0; i < kRuns && !stop.load(); ++i) {
      const PrescanResult result = engine.prescan(input.string(), std::nullopt);
      // Either the plain file (nothing to say) or what stood there instead, refused.
      if (result.blocked ? result.reason != "Input file cannot be scanned: not a regular file"
                         : !result.warnings.empty()) {
        unexpected.push_back(result.reason.value_or("warnings"));
      }
      printed();
      ++done;
    }
    return unexpected;
  });
  // A pre-scan takes microseconds: half a minute without one ending is one that waits.
  int seen = -1;
  while (scans.wait_for(std::chrono::seconds(30)) != std::future_status::ready && done.load() != seen) {
    seen = done.load();
  }
  EXPECT_EQ(done.load(), kRuns) << "a pre-scan waited on the FIFO";
  stop = true;
  while (scans.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_EQ(scans.get(), std::vector<std::string>{});
}

// The input is opened once: its head and its digest are those of the same open file, never of
// whatever the path names a moment later.
TEST_F(PrescanInputTest, OpensTheInputOnceForItsHeadAndItsDigest) {
  TempDir dir;
  const fs::path input = dir.write("data.bin", "some payload bytes");
  write_colony_record(common::sha256_hex("some payload bytes"), "Stealer");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Reads are watched too: the queue merges an event with an equal one right before it.
  ASSERT_GE(::inotify_add_watch(watch, input.c_str(), IN_OPEN | IN_ACCESS), 0);

  Darize engine = make();
  const PrescanResult result = engine.prescan(input.string(), std::nullopt);
  EXPECT_EQ(result.reason, "Known threat: Stealer");

  int opens = 0;
  alignas(inotify_event) char events[4096];
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opens, 1);
}

// The whole file is digested however large it is: a known threat at the large-file threshold or
// past it is blocked, its large-file warning kept but not printed; an unknown one is only warned
// about. Sparse files, so the test writes next to nothing.
TEST_F(PrescanInputTest, DigestsTheWholeFileAtAnySize) {
  struct Case {
    std::uintmax_t size;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {104857600, {}},
      {104857601, {"Large file: 100MB"}},
      {101 * 1048576 + 12345, {"Large file: 101MB"}},
  };
  TempDir dir;
  Darize engine = make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path input = dir / ("sparse-" + std::to_string(c.size) + ".dat");
    std::ofstream(input).put('a');
    fs::resize_file(input, c.size);
    const std::optional<std::string> digest = common::sha256_file_hex(input);
    ASSERT_TRUE(digest);

    write_colony_record(*digest, "Padded stealer");
    PrescanResult result = engine.prescan(input.string(), std::nullopt);
    EXPECT_TRUE(result.blocked);
    EXPECT_EQ(result.reason, "Known threat: Padded stealer");
    EXPECT_EQ(result.warnings, c.warnings);
    EXPECT_EQ(printed(), "  BLOCKED: Known threat: Padded stealer\n");

    write_colony_record(common::sha256_hex("elsewhere"), "Other");
    result = engine.prescan(input.string(), std::nullopt);
    EXPECT_FALSE(result.blocked);
    EXPECT_EQ(result.warnings, c.warnings);
    std::string warned;
    for (const std::string& warning : c.warnings) warned += "  Warning: " + warning + "\n";
    EXPECT_EQ(printed(), warned);
    fs::remove(input);
  }
}

}  // namespace
}  // namespace oxlan::darize
