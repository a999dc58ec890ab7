/*
 * Makes a scratch folder under the temporary root chosen from the context's environment; a failure
 * is reported with that root's path, so the message shows where it happened.
 */
#include "panel_host/private_folder.hpp"

#include <filesystem>
#include <string>

namespace oxlan::panel_host {

common::Expected<common::ScratchFolder> make_private_folder(const common::Context& context, std::string_view prefix) {
  const std::filesystem::path base = common::temporary_root(context.environment);
  common::Expected<common::ScratchFolder> folder = common::ScratchFolder::make(base, prefix);
  if (!folder) return common::Error{"Could not make a private folder in " + base.string() + ": " + folder.error()};
  return folder;
}

}  // namespace oxlan::panel_host
