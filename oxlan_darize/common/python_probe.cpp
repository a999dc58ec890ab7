/*
 * Turns an optional interpreter path into display-ready answers by running short Python snippets
 * in child processes. Both probes take the path from the look-up, start their own process under
 * shared limits, and return a plain value when it fails.
 */
#include "common/python_probe.hpp"

#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/text.hpp"

namespace oxlan::common {

namespace {

ProcessOptions probe_options() {
  ProcessOptions options;
  options.timeout = std::chrono::seconds(5);
  options.working_dir = "/";
  // The longest accepted version line is 15 bytes: three four-digit numbers, two dots and a
  // newline.
  options.output_cap = 4096;
  return options;
}

// Three numbers of one to four digits each, joined by dots ("3.11.2"), and nothing else.
bool is_version_text(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Rejects an empty part, as in "3..2", and a five-digit one.
    if (digits == 0 || digits > 4) return false;
    text.remove_prefix(digits);
    if (part < 2) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
  }
  // Leftover text fails: "3.11.2rc1" still holds "rc1" here.
  return text.empty();
}

}  // namespace

std::optional<std::filesystem::path> find_python(const Context& context) {
  return context.lookup.find("python3");
}

std::string python_version(const Context& context, const std::optional<std::filesystem::path>& python) {
  if (!python) return "not found";
  const ProcessResult result = context.launcher.run(
      {python->string(), "-I", "-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"}, probe_options());
  // print ends its line with a newline, which the version check would reject.
  const std::string version(text::strip(result.out));
  if (!result.succeeded() || !is_version_text(version)) return "unknown";
  return version;
}

bool playwright_loads(const Context& context, const std::optional<std::filesystem::path>& python) {
  if (!python) return false;
  // False covers both an absent package and one that raises while loading.
  return context.launcher.run({python->string(), "-I", "-c", "import playwright"}, probe_options()).succeeded();
}

}  // namespace oxlan::common
