#pragma once
// In-process engine tests: a fresh home folder and a fake outside world per test, so no test
// depends on what this machine has installed (a docker command, an engine behind it).

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "darize_engine/engine.hpp"
#include "support/fake_world.hpp"
#include "support/test_support.hpp"

namespace oxlan::darize::testing {

class EngineFixture : public ::testing::Test {
 protected:
  // The colony stays off unless a test switches it on, as for the whole test process.
  EngineFixture() { world_.environment.set("OXLAN_COLONY", "off"); }

  // An engine on the fake world; a construction failure fails the test.
  Darize make(DarizeConfig config = {}) {
    common::Expected<Darize> created = Darize::create(world_.context(), std::move(config), &out_);
    if (!created) throw std::runtime_error("engine construction failed: " + created.error());
    return std::move(*created);
  }
  // What the engine printed since the last call.
  std::string printed() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }
  common::UserPaths paths() { return world_.context().paths; }

  oxlan::testing::TempDir home_;
  oxlan::testing::FakeWorld world_{home_.path()};
  std::ostringstream out_;
};

}  // namespace oxlan::darize::testing
