// The entry of the SMTP client's own library (see mail_plugin.hpp).
#include "notifications/mail_plugin.hpp"

#include <exception>
#include <mutex>

#include "common/expected.hpp"

extern "C" __attribute__((visibility("default"))) void oxlan_send_mail_v2(
    const oxlan::notifications::MailSendRequest& request, oxlan::notifications::MailSendOutcome& outcome) noexcept {
  using namespace oxlan::notifications;
  try {
    // Sends run on several threads at once; the loggers are pointed at the program's once.
    static std::once_flag logs_forwarded;
    std::call_once(logs_forwarded, [&] { oxlan::common::forward_logs_to(request.logs); });
    SmtpMailSender sender(*request.options);
    const oxlan::common::Expected<void> sent =
        sender.send(*request.config, *request.message, request.stop != nullptr ? *request.stop : std::stop_token{});
    outcome.sent = sent.ok();
    if (!sent.ok()) {
      outcome.error = sent.error();
      const oxlan::common::ErrorCode code = sent.error_code();
      outcome.failure = code.is<SmtpFailure>() ? static_cast<int>(code.as<SmtpFailure>()) : 0;
    }
  } catch (const std::exception& failure) {
    outcome.sent = false;
    outcome.error = failure.what();
  } catch (...) {
    outcome.sent = false;
    outcome.error = "unknown error";
  }
}
