/*
 * Checks that a LineSplitter hands over the same lines whatever the size of the pieces it is fed.
 * split_lines feeds a text piece by piece and then calls finish, which delivers a last line that
 * has no end. The table test repeats each text at several piece sizes; at one byte a CRLF pair
 * falls into two feeds.
 */
#include "common/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxlan::common {
namespace {

// Feeds `text` cut into pieces of `piece` bytes and answers every line handed over.
std::vector<std::string> split_lines(std::string_view text, std::size_t piece, std::size_t max_line) {
  LineSplitter splitter(max_line);
  std::vector<std::string> lines;
  const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
  for (std::size_t at = 0; at < text.size(); at += piece) splitter.feed(text.substr(at, piece), keep);
  splitter.finish(keep);
  return lines;
}

TEST(LineSplitter, LineEndsAndCapsWhereverTheChunksAreCut) {
  struct Case {
    std::string text;
    std::size_t max_line;
    std::vector<std::string> lines;
  };
  // CRLF is one line end and a lone CR is another, so "a\r\r\nb\n\n" holds two empty lines. With a
  // cap of 4, "abcdefgh" gives "abcd" and the rest is dropped, not handed over as a second line.
  const std::vector<Case> cases = {
      {"a\nb\r\nc\rd", 100, {"a", "b", "c", "d"}},
      {"a\r\r\nb\n\n", 100, {"a", "", "b", ""}},
      {"\r\n", 100, {""}},
      {"abcdefgh\nij\n", 4, {"abcd", "ij"}},
      {"abcd\nefghij", 4, {"abcd", "efgh"}},
      {"abcdefgh\rij\r\nk", 4, {"abcd", "ij", "k"}},
      {"", 4, {}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {1u, 2u, 3u, 64u}) {
      EXPECT_EQ(split_lines(c.text, piece, c.max_line), c.lines) << c.text << " in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace oxlan::common
