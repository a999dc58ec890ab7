#pragma once
// The browser cell's fixed container recipe (a Dockerfile text), handed out as text. Nothing
// here writes it to a file or builds an image from it.

#include <string>

namespace oxlan::sight_pod {

class SightPodDockerfileGenerator {
 public:
  virtual ~SightPodDockerfileGenerator() = default;

  // The recipe: 26 lines, each ending in a line feed (held encoded in the program, decoded once).
  static const std::string& template_text();

  // The recipe text; the same on every call. A derived generator may answer its own.
  virtual std::string generate() const { return template_text(); }
};

}  // namespace oxlan::sight_pod
