/*
 * Checks the decision whether a docker client could reach an engine at all, so that a probe is
 * left out only when no answer is possible. Each case lays out a client file, a settings folder
 * and a socket path in a temporary folder, fills a fake environment and passes all four to
 * engine_could_answer. The second test changes one file between two calls, so the changed answer
 * can come only from that file.
 */
#include "proc_control/engine_reach.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::proc_control {
using common::Environment;
namespace {

namespace fs = std::filesystem;

// Whether the engine probe is still asked, for each way a docker client could find an engine.
// Everything lives in a temporary folder: the client, the home folder and the default socket.
TEST(EngineReachTest, TheProbeIsSkippedOnlyWhereNothingCouldAnswer) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string client = "compiled";  // compiled, script or podman
    std::string at_socket;            // none, file or dangling (a link to nothing)
    std::string config;               // ~/.docker/config.json, when not empty
    bool answers;
  };
  // The first row is the baseline, a compiled client with nothing set and no socket, which gives
  // false. The other rows change one thing from it, so a wrong answer points at that one input. A
  // context named "default" counts as no choice.
  const Case cases[] = {
      {"a compiled client with nothing to reach", {}, "compiled", "none", "", false},
      {"a script may answer by itself", {}, "script", "none", "", true},
      {"podman behind the name", {}, "podman", "none", "", true},
      {"something at the default socket", {}, "compiled", "file", "", true},
      {"a link to no socket", {}, "compiled", "dangling", "", false},
      {"a remote engine", {{"DOCKER_HOST", "tcp://10.0.0.2:2376"}}, "compiled", "none", "", true},
      {"an engine over ssh", {{"DOCKER_HOST", "ssh://builder"}}, "compiled", "none", "", true},
      {"a local socket that is not there",
       {{"DOCKER_HOST", "unix:///nonexistent/oxlan/docker.sock"}},
       "compiled",
       "none",
       "",
       false},
      {"a chosen context", {{"DOCKER_CONTEXT", "desktop-linux"}}, "compiled", "none", "", true},
      {"the default context", {{"DOCKER_CONTEXT", "default"}}, "compiled", "none", "", false},
      {"a context in the client's settings", {}, "compiled", "none", R"({"currentContext": "rootless"})", true},
      {"settings without a context", {}, "compiled", "none", R"({"auths": {}})", false},
  };
  for (const Case& c : cases) {
    const testing::TempDir dir;
    // The ELF mark is split into two literals because a hex escape takes in all hex digits that
    // follow: written in one piece, the E would become part of the escape.
    fs::path client = dir.write("docker", c.client == "script" ? "#!/bin/sh\nexit 0\n"
                                                               : "\x7f"
                                                                 "ELF\x02\x01\x01");
    if (c.client == "podman") {
      const fs::path podman = dir.write("podman",
                                        "\x7f"
                                        "ELF\x02\x01\x01");
      // The plain file has to go first, as create_symlink fails on a path that exists. The link
      // leads to a file with the same compiled mark, so the expected true must come from where it
      // leads.
      fs::remove(client);
      fs::create_symlink(podman, client);
    }
    const fs::path socket = dir / "docker.sock";
    // An ordinary empty file is enough here: the case expects true although nothing listens at
    // that path.
    if (c.at_socket == "file") dir.write("docker.sock", "");
    if (c.at_socket == "dangling") fs::create_symlink(dir / "gone.sock", socket);
    const fs::path home = dir / "home";
    // Made for all cases, so an empty config means a settings folder without config.json, not a
    // missing folder.
    fs::create_directories(home / ".docker");
    if (!c.config.empty()) dir.write("home/.docker/config.json", c.config);
    testing::FakeEnvironment environment;
    for (const auto& [name, value] : c.environment) environment.set(name, value);
    EXPECT_EQ(engine_could_answer(client, environment, home, socket), c.answers) << c.what;
  }
}

// DOCKER_CONFIG moves the client's settings folder: a context chosen there counts, the one in
// the home folder does not.
TEST(EngineReachTest, TheSettingsFolderFollowsDockerConfig) {
  const testing::TempDir dir;
  const fs::path client = dir.write("docker",
                                    "\x7f"
                                    "ELF");
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "home/.docker");
  dir.write("home/.docker/config.json", R"({"currentContext": "remote"})");
  testing::FakeEnvironment environment;
  environment.set("DOCKER_CONFIG", (dir / "elsewhere").string());
  // False although the home folder's settings choose a context, which shows that they are not used
  // as a fallback when the chosen folder has no config.json.
  EXPECT_FALSE(engine_could_answer(client, environment, dir / "home", dir / "docker.sock"));
  dir.write("elsewhere/config.json", R"({"currentContext": "remote"})");
  EXPECT_TRUE(engine_could_answer(client, environment, dir / "home", dir / "docker.sock"));
}

}  // namespace
}  // namespace oxlan::proc_control
