#pragma once
// The SMTP client as a library of its own, loaded by a program at its first e-mail: the TLS
// library it speaks through is large, and a program that carries it pays for relocating it at
// every start, also for the many commands that never send mail. What the loader and the library
// share is this header only.
//
// The library carries its own copies of the standard library and of this project's libraries:
// only plain values cross between them, and no exception does. An error code does not cross as
// it is (it names its enumeration by an address of the copy that made it): the library answers
// the number of its SmtpFailure, and the loader makes the code anew.

#include <stop_token>
#include <string>

#include "common/log.hpp"
#include "notifications/alert_text.hpp"
#include "notifications/settings.hpp"
#include "notifications/smtp.hpp"

namespace oxlan::notifications {

struct MailSendRequest {
  const NotificationConfig* config = nullptr;
  const MailMessage* message = nullptr;
  const SmtpOptions* options = nullptr;
  const std::stop_token* stop = nullptr;  // the caller's; a stop request ends the send at once
  common::LogHost logs;                   // the loading program's loggers
};

struct MailSendOutcome {
  bool sent = false;
  int failure = 0;  // an SmtpFailure's number when the send failed; 0 when it named none
  std::string error;
};

// The library's entry: one SMTP dialogue, its result in `outcome`.
using SendMailEntry = void (*)(const MailSendRequest& request, MailSendOutcome& outcome) noexcept;

// The library, in the folder of the program that loads it, and its entry. The entry's name
// carries the version of what crosses, so a library left from another build is refused, not
// misread.
inline constexpr char kMailLibraryFile[] = "liboxlan_mail.so";
inline constexpr char kMailSendEntry[] = "oxlan_send_mail_v2";

}  // namespace oxlan::notifications
