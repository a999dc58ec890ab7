#include "common/byte_places.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace oxlan::common {
namespace {

TEST(BytePlaces, FindsEveryPlaceInOrderAsRepeatedSearchesDo) {
  std::mt19937 random(5);
  for (int round = 0; round < 400; ++round) {
    // Lengths around the sixteen-byte blocks, dense and sparse, high bytes and NULs included.
    std::string text(random() % 70, '\0');
    const unsigned values = round % 2 == 0 ? 3 : 256;
    for (char& c : text) c = static_cast<char>(random() % values);
    const char byte = static_cast<char>(random() % values);
    std::vector<std::size_t> expected;
    for (std::size_t at = text.find(byte); at != std::string::npos; at = text.find(byte, at + 1)) {
      expected.push_back(at);
    }
    BytePlaces places(text, byte);
    std::vector<std::size_t> found;
    for (std::size_t at = places.next(); at != std::string_view::npos; at = places.next()) found.push_back(at);
    ASSERT_EQ(found, expected) << round;
    EXPECT_EQ(places.next(), std::string_view::npos);  // and stays at the end
  }
}

}  // namespace
}  // namespace oxlan::common
