#include "kin_recall/demo.hpp"

namespace oxlan::kin_recall {

int run_demo(const std::vector<std::string>&) {
  return 0;
}

}  // namespace oxlan::kin_recall
