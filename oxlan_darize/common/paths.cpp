/*
 * Builds the per-user paths, each derived from oxlan_home() and that from home_dir(). Every path
 * is a function-local static: it is computed once, on first use, and later changes to HOME or the
 * working folder have no effect. The returned references stay valid until static destruction at
 * exit. Nothing here creates a folder or checks that one exists.
 */
#include "common/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace oxlan::common {

namespace fs = std::filesystem;

const fs::path& home_dir() {
  static const fs::path home = [] {
    // An empty HOME counts as unset and falls through to the password database.
    if (const char* value = std::getenv("HOME"); value != nullptr && *value != '\0') return fs::path(value);
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
      return fs::path(entry->pw_dir);
    }
    // No home at all: keep the per-user folder next to the working folder rather than in "/".
    return fs::current_path();
  }();
  return home;
}

const fs::path& oxlan_home() {
  static const fs::path path = home_dir() / ".oxlan";
  return path;
}

const fs::path& oxlan_config() {
  static const fs::path path = oxlan_home() / "config.json";
  return path;
}

const fs::path& oxlan_threat_db() {
  static const fs::path path = oxlan_home() / "threats.json";
  return path;
}

const fs::path& oxlan_logs() {
  static const fs::path path = oxlan_home() / "logs";
  return path;
}

const fs::path& oxlan_quarantine() {
  static const fs::path path = oxlan_home() / "quarantine";
  return path;
}

const fs::path& oxlan_policies() {
  static const fs::path path = oxlan_home() / "policies";
  return path;
}

const fs::path& oxlan_feedback() {
  static const fs::path path = oxlan_home() / "feedback";
  return path;
}

const fs::path& oxlan_colony() {
  static const fs::path path = oxlan_home() / "colony";
  return path;
}

}  // namespace oxlan::common
