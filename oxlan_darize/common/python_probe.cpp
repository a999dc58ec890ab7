#include "common/python_probe.hpp"

#include <chrono>
#include <regex>

#include "common/text.hpp"

namespace oxlan::common {

namespace {

ProcessOptions probe_options() {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(5);
  options.working_dir = "/";
  options.output_cap = 4096;
  return options;
}

}  // namespace

std::optional<std::filesystem::path> find_python(const Context& context) {
  return context.lookup.find("python3");
}

std::string python_version(const Context& context, const std::optional<std::filesystem::path>& python) {
  if (!python) return "not found";
  const ProcessResult result = context.launcher.run(
      {python->string(), "-I", "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"}, probe_options());
  const std::string version(text::strip(result.out));
  static const std::regex kVersion("[0-9]{1,4}\\.[0-9]{1,4}\\.[0-9]{1,4}");
  if (!result.succeeded() || !std::regex_match(version, kVersion)) return "unknown";
  return version;
}

bool playwright_loads(const Context& context, const std::optional<std::filesystem::path>& python) {
  if (!python) return false;
  return context.launcher.run({python->string(), "-I", "-c", "import playwright"}, probe_options()).succeeded();
}

}  // namespace oxlan::common
