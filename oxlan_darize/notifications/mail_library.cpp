#include "notifications/mail_library.hpp"

#include <initializer_list>
#include <string>

#include "common/log.hpp"
#include "common/shared_library.hpp"

namespace oxlan::notifications {

common::Expected<SendMailEntry> LoadedSmtpMailSender::entry() {
  std::lock_guard lock(mutex_);
  if (entry_ != nullptr) return entry_;
  const std::string missing = "the mail client is not available: ";
  // Never a bare file name: the loader would look for it along the system's library path.
  if (library_folder_.empty()) return common::Error{missing + "the program's folder is not known"};
  // Opened once and never closed: other senders' threads may run its code until the program ends.
  common::SharedLibrary library((library_folder_ / kMailLibraryFile).string());
  SendMailEntry found = nullptr;
  if (!library.take(kMailSendEntry, found)) return common::Error{missing + library.error()};
  entry_ = found;
  return entry_;
}

common::Expected<void> LoadedSmtpMailSender::send(const NotificationConfig& config, const MailMessage& message,
                                                  std::stop_token stop) {
  const common::Expected<SendMailEntry> send_mail = entry();
  if (!send_mail) return common::Expected<void>::failure(send_mail.error(), kSmtpOtherFailure);
  const MailSendRequest request{&config, &message, &options_, &stop, common::log_host()};
  MailSendOutcome outcome;
  (*send_mail)(request, outcome);
  if (outcome.sent) return {};
  for (const SmtpFailure failure : {kSmtpLoginRefused, kSmtpGreetingRefused, kSmtpOtherFailure}) {
    if (outcome.failure == static_cast<int>(failure)) return common::Expected<void>::failure(outcome.error, failure);
  }
  return common::Error{outcome.error};
}

}  // namespace oxlan::notifications
