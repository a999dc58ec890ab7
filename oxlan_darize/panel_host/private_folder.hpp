#pragma once
// A folder of the dashboard's own in the system's temporary folder: owner-only (0700), a random
// name after a fixed prefix, removed with everything in it when the object goes.

#include <filesystem>
#include <string_view>

#include "common/context.hpp"
#include "common/expected.hpp"

namespace oxlan::panel_host {

class PrivateFolder {
 public:
  // In $TMPDIR (from the context's environment) or /tmp.
  static common::Expected<PrivateFolder> make(const common::Context& context, std::string_view prefix);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

}  // namespace oxlan::panel_host
