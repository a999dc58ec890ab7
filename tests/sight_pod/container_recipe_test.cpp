/*
 * Pins the container recipe that the generator returns by comparing it with a full copy of the
 * text held here, so a change to the recipe has to be made in both places. Line, character and
 * byte counts then cross-check that copy, and a small subclass shows that a caller holding a base
 * reference gets the subclass's text.
 */
#include "sight_pod/container_recipe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/text.hpp"

namespace oxlan::sight_pod {
namespace {

const char* const kRecipe =
    "# Oxlan Dovev Izi \u2014 Secure Browser Container\n"
    "# Based on official Playwright image (browsers pre-installed)\n"
    "FROM mcr.microsoft.com/playwright:v1.42.0-jammy\n"
    "\n"
    "# Security: Run as non-root user\n"
    "RUN groupadd -r oxlan && useradd -r -g oxlan -d /home/oxlan -s /bin/bash oxlan\n"
    "RUN mkdir -p /home/oxlan && chown oxlan:oxlan /home/oxlan\n"
    "\n"
    "# Install minimal dependencies\n"
    "RUN apt-get update && apt-get install -y --no-install-recommends \\\n"
    "    python3 python3-pip \\\n"
    "    && rm -rf /var/lib/apt/lists/*\n"
    "\n"
    "# Install Playwright Python\n"
    "RUN pip3 install --no-cache-dir playwright==1.42.0\n"
    "\n"
    "# Security: Minimal filesystem\n"
    "WORKDIR /home/oxlan\n"
    "USER oxlan\n"
    "\n"
    "# Health check\n"
    "HEALTHCHECK --interval=10s --timeout=3s --start-period=5s --retries=3 \\\n"
    "    CMD python3 -c \"print('healthy')\" || exit 1\n"
    "\n"
    "# Default: Python shell\n"
    "CMD [\"python3\"]\n";

TEST(ContainerRecipe, TextByteForByte) {
  const std::string recipe = SightPodDockerfileGenerator().generate();
  EXPECT_EQ(recipe, kRecipe);
  EXPECT_EQ(common::text::splitlines(recipe).size(), 26u);
  // 789 characters besides the registry host; the em dash takes two more bytes in UTF-8.
  EXPECT_EQ(common::text::length(recipe), 789u + std::string("mcr.microsoft.com").size());
  // The registry host has 17 characters, so the recipe is 806 characters and 808 bytes long.
  EXPECT_EQ(recipe.size(), common::text::length(recipe) + 2);
  EXPECT_EQ(SightPodDockerfileGenerator().generate(), recipe);
  EXPECT_EQ(SightPodDockerfileGenerator::template_text(), recipe);
}

TEST(ContainerRecipe, DerivedGeneratorAnswersItsOwnText) {
  struct Custom : SightPodDockerfileGenerator {
    std::string generate() const override { return "FROM scratch\n"; }
  };
  const Custom custom;
  const SightPodDockerfileGenerator& base = custom;
  // The call goes through the base type on purpose: it reaches the subclass's text because
  // generate() is virtual.
  EXPECT_EQ(base.generate(), "FROM scratch\n");
}

}  // namespace
}  // namespace oxlan::sight_pod
