#pragma once
// A folder of the dashboard's own in the system's temporary folder: owner-only (0700), a random
// name after a fixed prefix, removed with everything in it when the object goes.

#include <string_view>

#include "common/context.hpp"
#include "common/expected.hpp"
#include "common/scratch_folder.hpp"

namespace oxlan::panel_host {

// In $TMPDIR (from the context's environment) or /tmp.
common::Expected<common::ScratchFolder> make_private_folder(const common::Context& context, std::string_view prefix);

}  // namespace oxlan::panel_host
