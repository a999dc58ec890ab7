// The entry of the colony client's own library (see colony_plugin.hpp).
#include "hive_link/colony_plugin.hpp"

#include <exception>
#include <memory>

#include "hive_link/hive_link.hpp"

namespace oxlan::hive_link {
namespace {

// Owns the running client behind the interface the loader sees; deleting the handle through its
// virtual destructor destroys the client.
class StartedClient : public ColonyClientHandle {
 public:
  explicit StartedClient(std::unique_ptr<HiveLink> link) : link_(std::move(link)) {}
  std::string state() const override { return std::string(to_string(link_->state())); }

 private:
  std::unique_ptr<HiveLink> link_;  // its destructor stops the client and saves the stores
};

}  // namespace
}  // namespace oxlan::hive_link

// Being noexcept, the entry must turn every exception into error text, or the program would be
// terminated. The loader has to set request.context, which is null by default and is dereferenced
// here.
extern "C" __attribute__((visibility("default"))) oxlan::hive_link::ColonyClientHandle* oxlan_start_colony_client_v1(
    const oxlan::hive_link::ColonyClientRequest& request, std::string& error) noexcept {
  using namespace oxlan::hive_link;
  try {
    // Done before the client is created, so that what its creation logs already goes to the
    // loading program's loggers.
    oxlan::common::forward_logs_to(request.logs);
    HiveLinkOptions options;
    options.relay_url = request.relay_url;
    oxlan::common::Expected<std::unique_ptr<HiveLink>> link =
        HiveLink::create(*request.context, standard_output_lines(), std::move(options));
    if (!link) {
      error = link.error();
      return nullptr;
    }
    (*link)->start();
    // Ownership passes to the caller, who ends the client by deleting the handle.
    return new StartedClient(std::move(*link));
  } catch (const std::exception& failure) {
    error = failure.what();
  } catch (...) {
    error = "unknown error";
  }
  return nullptr;
}
