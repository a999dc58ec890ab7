#include "common/context.hpp"

#include <utility>

namespace oxlan::common {

namespace fs = std::filesystem;

UserPaths::UserPaths(fs::path home) : home_(std::move(home)), oxlan_home_(home_ / ".oxlan") {}

}  // namespace oxlan::common
