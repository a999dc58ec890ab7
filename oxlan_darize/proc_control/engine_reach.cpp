#include "proc_control/engine_reach.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/files.hpp"

namespace oxlan::proc_control {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kElfMagic(
    "\x7f"
    "ELF",
    4);
constexpr std::string_view kUnixScheme = "unix://";
// More than any client configuration holds; a larger one is not read and counts as unclear.
constexpr std::size_t kConfigLimit = 1 << 20;

// A compiled client talks to an engine; a script or another program behind the name (podman's
// docker command, a test's stand-in) may answer by itself.
bool is_compiled_docker_client(const fs::path& program) {
  std::error_code error;
  const fs::path real = fs::canonical(program, error);
  if (error || real.filename().string().find("podman") != std::string::npos) return false;
  const common::Expected<std::string> head = common::read_file_head(real, kElfMagic.size());
  return head && *head == kElfMagic;
}

bool chooses_a_context(const common::Environment& environment, const fs::path& home) {
  if (const auto chosen = environment.get("DOCKER_CONTEXT"); chosen && !chosen->empty() && *chosen != "default") {
    return true;
  }
  const auto config_dir = environment.get("DOCKER_CONFIG");
  const fs::path folder = config_dir && !config_dir->empty() ? fs::path(*config_dir) : home / ".docker";
  const fs::path config = folder / "config.json";
  struct stat status {};
  if (::stat(config.c_str(), &status) != 0) return errno != ENOENT && errno != ENOTDIR;
  const common::Expected<std::string> text = common::read_file(config, kConfigLimit);
  // Unreadable or too large: it may choose one. A context named only "default" chooses none,
  // but telling that needs a JSON reader; the probe decides instead.
  return !text || text->find("currentContext") != std::string::npos;
}

// The local socket the client would reach, or nothing when the host is not a local socket.
std::optional<fs::path> engine_socket(const common::Environment& environment, const fs::path& default_socket) {
  const auto host = environment.get("DOCKER_HOST");
  if (!host || host->empty()) return default_socket;
  if (host->rfind(kUnixScheme, 0) != 0 || host->size() == kUnixScheme.size()) return std::nullopt;
  return fs::path(host->substr(kUnixScheme.size()));
}

}  // namespace

bool engine_could_answer(const fs::path& docker_program, const common::Environment& environment, const fs::path& home,
                         const fs::path& default_socket) {
  if (!is_compiled_docker_client(docker_program)) return true;
  if (chooses_a_context(environment, home)) return true;
  const std::optional<fs::path> socket = engine_socket(environment, default_socket);
  if (!socket) return true;
  // Whatever is there (a socket, a link to one, something stale) is the client's to judge.
  struct stat status {};
  return ::stat(socket->c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

}  // namespace oxlan::proc_control
