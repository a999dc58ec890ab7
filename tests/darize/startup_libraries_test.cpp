// What every command pays before it runs: the shared libraries the dynamic loader maps for the
// programs. The TLS library, which only the e-mail client needs (and the colony's client, in a
// library of its own), is not among them: it comes with the mail client's library at the first
// e-mail. Seen in a build that links its dependencies as shared libraries (the test build).
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace oxlan::darize {
namespace {

TEST(StartupLibrariesTest, TheProgramsStartWithoutTheTlsLibrary) {
  for (const char* program : {"oxlan", "oxlan-module"}) {
    SCOPED_TRACE(program);
    // The loader lists what it maps for the program, and ends it before it runs.
    const oxlan::testing::ProgramRun run = oxlan::testing::run_program(program, {"--help"}, oxlan::testing::test_home(),
                                                                       {{"LD_TRACE_LOADED_OBJECTS", "1"}});
    ASSERT_NE(run.out.find("libc.so"), std::string::npos) << "no listing: " << run.out << run.err;
    EXPECT_EQ(run.out.find("libssl"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace oxlan::darize
