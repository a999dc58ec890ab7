#include "sensor/windows_command_line.hpp"

namespace oxlan::sensor {

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line.push_back(' ');
    const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
    if (quote) line.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Backslashes before a quote are escapes: double them, then escape the quote.
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line.push_back(c);
    }
    // Trailing backslashes stay literal, unless a closing quote follows them.
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line.push_back('"');
  }
  return line;
}

}  // namespace oxlan::sensor
