#include "common/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "common/log.hpp"
#include "support/test_support.hpp"

namespace oxlan::common {
namespace {

namespace fs = std::filesystem;
using oxlan::testing::file_mode;
using oxlan::testing::ScopedEnv;
using oxlan::testing::slurp;
using oxlan::testing::TempDir;

TEST(FilesTest, EnsureDirCreatesPrivateFoldersDespiteUmask) {
  TempDir dir;
  const mode_t old = ::umask(0022);
  ASSERT_TRUE(ensure_dir(dir / "a/b/c"));
  ::umask(old);
  EXPECT_EQ(file_mode(dir / "a"), 0700u);
  EXPECT_EQ(file_mode(dir / "a/b/c"), 0700u);
  dir.write("plain", "x");
  EXPECT_FALSE(ensure_dir(dir / "plain"));
}

TEST(FilesTest, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  const fs::path file = dir / "store.json";
  ASSERT_TRUE(write_file_atomic(file, "first", 0600));
  ASSERT_TRUE(write_file_atomic(file, "second", 0640));
  EXPECT_EQ(slurp(file), "second");
  EXPECT_EQ(file_mode(file), 0640u);
  ASSERT_TRUE(write_file_atomic(file, "third", 0600, /*keep_existing_mode=*/true));
  EXPECT_EQ(file_mode(file), 0640u);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  EXPECT_FALSE(write_file_atomic(dir / "missing/x", "y"));
}

TEST(FilesTest, ExclusiveWriteNeverOverwrites) {
  TempDir dir;
  const auto first = write_file_exclusive(dir / "incident_1.json", "one");
  const auto second = write_file_exclusive(dir / "incident_1.json", "two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, dir / "incident_1.json");
  EXPECT_EQ(*second, dir / "incident_1-2.json");
  EXPECT_EQ(slurp(*first), "one");
  EXPECT_EQ(file_mode(*second), 0600u);
}

TEST(FilesTest, ReadJsonObjectFileStates) {
  TempDir dir;
  EXPECT_EQ(read_json_object_file(dir / "none").state, JsonLoad::kMissing);
  EXPECT_EQ(read_json_object_file(dir.write("bad", "{oops")).state, JsonLoad::kCorrupt);
  EXPECT_EQ(read_json_object_file(dir.write("array", "[1]")).state, JsonLoad::kCorrupt);
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_json_object_file(dir / "folder").state, JsonLoad::kUnreadable);
  const JsonObjectFile good = read_json_object_file(dir.write("good", R"({"b": 1, "a": 2})"));
  ASSERT_EQ(good.state, JsonLoad::kLoaded);
  EXPECT_EQ(good.object.begin().key(), "b");  // order kept
}

TEST(FilesTest, UpdateKeepsOtherKeysAndMovesDamagedFilesAside) {
  TempDir dir;
  const fs::path file = dir / "config.json";
  dir.write("config.json", R"({"telegram": {"chat": "1"}, "mode": "x"})");
  ASSERT_TRUE(update_json_object_file(file, [](Json& object) {
    object["mode"] = "balanced";
    object["version"] = "0.4.0";
    return true;
  }));
  EXPECT_EQ(slurp(file),
            "{\n  \"telegram\": {\n    \"chat\": \"1\"\n  },\n  \"mode\": \"balanced\",\n  \"version\": \"0.4.0\"\n}");
  EXPECT_EQ(file_mode(file), 0600u);

  dir.write("config.json", "not json");
  LogCapture capture;
  ASSERT_TRUE(update_json_object_file(file, [](Json& object) {
    object["fresh"] = true;
    return true;
  }));
  EXPECT_EQ(slurp(file), "{\n  \"fresh\": true\n}");
  EXPECT_TRUE(capture.contains("moved aside"));
  int corrupt_copies = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("config.json.corrupt-")) {
      ++corrupt_copies;
      EXPECT_EQ(slurp(entry.path()), "not json");
    }
  }
  EXPECT_EQ(corrupt_copies, 1);
}

TEST(FilesTest, ConcurrentWritersLoseNothing) {
  TempDir dir;
  const fs::path file = dir / "shared.json";
  std::vector<std::thread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([&, writer] {
      for (int i = 0; i < 25; ++i) {
        update_json_object_file(file, [&](Json& object) {
          object["w" + std::to_string(writer) + "_" + std::to_string(i)] = i;
          return true;
        });
      }
    });
  }
  for (auto& thread : writers) thread.join();
  EXPECT_EQ(read_json_object_file(file).object.size(), 100u);
}

}  // namespace
}  // namespace oxlan::common
