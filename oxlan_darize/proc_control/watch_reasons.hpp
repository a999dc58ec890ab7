#pragma once
// How the reasons of a watch's stops begin, and how often a run looks at what it watches: the
// signal watch (interrupt_watch.hpp) names its stops with them, and the runs above it read them.

#include <string_view>

namespace oxlan::proc_control {

// How the reason begins when this program itself was stopped (held by a signal it cannot take)
// and cannot vouch for what the task did meanwhile: "Watch stopped for 2.1 s".
inline constexpr std::string_view kWatchStopped = "Watch stopped for ";

// How the reason of a stop begins when a freeze could not be held.
inline constexpr std::string_view kFreezeFailed = "Freeze failed: ";

// How often a run looks at what it watches. A single stop of this program no longer than one
// look costs the watch no more than a busy machine's scheduling does, and is forgiven; stops that
// together leave it blind for longer than one look end the run, named by their sum ("Watch
// stopped for 1.0 s"). A SIGCONT that followed no stop at all ends nothing.
inline constexpr double kLookSeconds = 0.5;

}  // namespace oxlan::proc_control
