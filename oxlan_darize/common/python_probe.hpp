#pragma once
// What the python3 on PATH offers, asked the same way by every report that shows it (the
// `status` command and the dashboard's status report): its version and whether the Playwright
// package loads in it. The probes run it isolated (-I) from "/" with a 5-second limit.

#include <filesystem>
#include <optional>
#include <string>

#include "common/context.hpp"

namespace oxlan::common {

// The python3 found through the context's look-up.
std::optional<std::filesystem::path> find_python(const Context& context);

// "3.11.2", "not found" when there is no python3, "unknown" when it would not say.
std::string python_version(const Context& context, const std::optional<std::filesystem::path>& python);

// True when `import playwright` succeeds in that python3.
bool playwright_loads(const Context& context, const std::optional<std::filesystem::path>& python);

}  // namespace oxlan::common
