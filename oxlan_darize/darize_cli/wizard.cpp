#include "darize_cli/wizard.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <string>

#include "common/signal_mask.hpp"
#include "common/text.hpp"
#include "darize_cli/handlers.hpp"
#include "darize_cli/line_input.hpp"
#include "darize_engine/openclaw.hpp"
#include "darize_engine/settings.hpp"
#include "darize_engine/text_box.hpp"

namespace oxlan::darize {

namespace {

volatile sig_atomic_t interrupted = 0;

extern "C" void note_wizard_interrupt(int) {
  interrupted = 1;
}

// Ctrl+C while a prompt waits: a handler without SA_RESTART is installed only for the wait, and
// SIGINT stays blocked except inside ppoll, so an interrupt that arrives between two reads
// still ends the wait instead of being lost. Everything is put back when the prompt ends.
class InterruptibleWait {
 public:
  InterruptibleWait() {
    interrupted = 0;
    struct sigaction current {};
    ::sigaction(SIGINT, nullptr, &current);
    // An ignored SIGINT (a background job, nohup) stays ignored.
    active_ = current.sa_handler != SIG_IGN;
    if (!active_) return;
    sigset_t interrupt_only;
    sigemptyset(&interrupt_only);
    sigaddset(&interrupt_only, SIGINT);
    common::change_signal_mask(SIG_BLOCK, interrupt_only, &old_mask_);
    wait_mask_ = old_mask_;
    sigdelset(&wait_mask_, SIGINT);
    struct sigaction handler {};
    handler.sa_handler = note_wizard_interrupt;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;
    ::sigaction(SIGINT, &handler, &old_action_);
  }
  ~InterruptibleWait() {
    if (!active_) return;
    ::sigaction(SIGINT, &old_action_, nullptr);
    common::change_signal_mask(SIG_SETMASK, old_mask_, nullptr);
  }
  InterruptibleWait(const InterruptibleWait&) = delete;
  InterruptibleWait& operator=(const InterruptibleWait&) = delete;

  // Waits until standard input can be read; false once the user interrupted.
  bool wait_readable() {
    for (;;) {
      if (interrupted) return false;
      pollfd input{STDIN_FILENO, POLLIN, 0};
      const int ready = ::ppoll(&input, 1, nullptr, active_ ? &wait_mask_ : nullptr);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return true;  // let the read report the error
    }
  }

 private:
  bool active_ = false;
  sigset_t old_mask_{};
  sigset_t wait_mask_{};
  struct sigaction old_action_ {};
};

// One line of standard input (read_standard_input_line); end of input before any character, a
// read error or Ctrl+C leave the wizard: no answer.
std::optional<std::string> ask(std::string_view prompt) {
  // Armed before the prompt shows, so a Ctrl+C typed right after it is never fatal.
  InterruptibleWait wait;
  std::cout << prompt << std::flush;
  return read_standard_input_line([&wait] { return wait.wait_readable(); });
}

common::Error cancelled() {
  return common::Error{"Setup cancelled.", SetupError::kSetupCancelled};
}

void print_welcome() {
  std::cout << "\n"
            << box_top()
            << "\u2551         Welcome to Oxlan Darize!          \u2551\n"
               "\u2551                                          \u2551\n"
               "\u2551    Run anything. Break nothing.          \u2551\n"
            << box_bottom()
            << "\n"
               "Oxlan Darize protects your computer when running AI agents.\n"
               "It wraps your agent in a secure container and monitors\n"
               "its behavior. If the agent does something dangerous,\n"
               "Darize kills it before it can cause harm.\n"
               "\n"
               "Let's set you up. This takes 30 seconds.\n"
               "\n"
            << std::flush;
}

// The same readiness answer the engine acts on: a docker command whose engine says it cannot
// run anything gives no container protection, so it is reported as not found; one that gives
// no answer at all is named as such, since installing Docker would not help.
void print_container_engine_check(common::ContainerEngine& containers) {
  const common::EngineReadiness readiness = containers.ready();
  if (readiness == common::EngineReadiness::kReady) {
    std::cout << "\n✅ Docker detected — full protection available\n";
  } else if (readiness == common::EngineReadiness::kNotAnswering) {
    std::cout << "\n⚠️  Docker is not answering — basic protection only\n"
                 "   Check that the Docker engine is running, then run the setup again\n";
  } else {
    std::cout << "\n⚠️  Docker not found — basic protection only\n"
                 "   For full security, install Docker: https://docs.docker.com/get-docker/\n";
  }
  std::cout << std::flush;
}

void print_completion(const DarizeConfig& config) {
  const std::string mode(to_string(config.mode));
  const std::string community = config.join_community_colony ? "Active" : "Standalone";
  // The quick start names the command as it is typed, in as many characters as the product's name.
  std::cout << "\n" << box_top();
  std::cout << "\u2551           Setup Complete! \u2705             \u2551\n";
  std::cout << box_divider();
  std::cout << "\u2551  Config saved to: ~/.oxlan/config.json    \u2551\n";
  std::cout << "\u2551  Mode: " << right_aligned(mode, 33) << "  \u2551\n";
  std::cout << "\u2551  Community: " << right_aligned(community, 30) << "  \u2551\n";
  std::cout << box_divider();
  std::cout << "\u2551                                          \u2551\n"
               "\u2551  Quick start:                            \u2551\n"
               "\u2551    oxlan darize --wrap openclaw            \u2551\n"
               "\u2551    oxlan darize --browse https://...       \u2551\n"
               "\u2551    oxlan darize --analyze file.pdf         \u2551\n"
               "\u2551    oxlan darize --status                   \u2551\n"
               "\u2551                                          \u2551\n";
  std::cout << box_bottom() << "\n" << std::flush;
}

}  // namespace

DarizeMode mode_from_answer(std::string_view answer) {
  const std::string_view choice = common::text::strip(answer);
  if (choice == "1") return DarizeMode::RELAXED;
  if (choice == "3") return DarizeMode::PARANOID;
  return DarizeMode::BALANCED;
}

bool joins_community(std::string_view answer) {
  return common::text::lower(common::text::strip(answer)) != "n";
}

common::Expected<DarizeConfig> first_run_setup(const common::Context& context) {
  print_welcome();

  DarizeConfig config;
  const std::optional<OpenClawDetection> openclaw = OpenClawDetector::detect(context, std::cout);
  std::cout.flush();
  config.openclaw_path = openclaw ? openclaw->path : std::nullopt;

  print_container_engine_check(context.containers);

  std::cout << "\n"
               "Choose your darize mode:\n"
               "  [1] Relaxed   — Minimal monitoring, maximum compatibility\n"
               "  [2] Balanced  — Good security + good usability (recommended)\n"
               "  [3] Paranoid  — Maximum security, may restrict some tasks\n"
               "\n";
  const std::optional<std::string> mode = ask("Your choice [2]: ");
  if (!mode) return cancelled();
  config.mode = mode_from_answer(*mode);
  std::cout << "\nDarize mode: " << to_string(config.mode) << "\n";

  std::cout << "\nJoin the community threat network? (Your agent's threat \n";
  const std::optional<std::string> community = ask("discoveries help protect other users, and vice versa) [Y/n]: ");
  if (!community) return cancelled();
  config.join_community_colony = joins_community(*community);

  config.first_run_complete = true;
  if (common::Expected<void> saved = save_settings(config, context.paths); !saved) return saved.take_error();

  print_completion(config);
  create_desktop_shortcut(context);
  return config;
}

}  // namespace oxlan::darize
