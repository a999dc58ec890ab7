#include "darize_cli/handlers.hpp"
#include "darize_run/run_command.hpp"

namespace oxlan::darize {

int run_darize_run_command(const std::vector<std::string>& command, const common::Context& context, long long timeout,
                           const std::optional<std::string>& monitoring_mode,
                           const std::optional<std::string>& policy_override) {
  RunSeams seams = real_run_seams(context);
  const common::Expected<int> status =
      run_darize_run(RunRequest{command, timeout, monitoring_mode, policy_override}, context, seams);
  return status ? *status : report_failure(status.take_error());
}

}  // namespace oxlan::darize
