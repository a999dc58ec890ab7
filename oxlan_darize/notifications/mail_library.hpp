#pragma once
// The mail sender of the programs: the SMTP client's own library (mail_plugin.hpp), loaded from
// the program's folder at the first send, so a command that sends no e-mail never maps the TLS
// library nor relocates it at its start.

#include <filesystem>
#include <mutex>
#include <stop_token>

#include "common/expected.hpp"
#include "notifications/alert_text.hpp"
#include "notifications/mail_plugin.hpp"
#include "notifications/settings.hpp"
#include "notifications/smtp.hpp"

namespace oxlan::notifications {

class LoadedSmtpMailSender : public MailSender {
 public:
  // `library_folder`: where the library lies (the program's own folder; empty when it cannot be
  // told, and then every send fails).
  LoadedSmtpMailSender(std::filesystem::path library_folder, SmtpOptions options)
      : library_folder_(std::move(library_folder)), options_(std::move(options)) {}
  // As SmtpMailSender::send; fails when the library cannot be loaded, saying why.
  common::Expected<void> send(const NotificationConfig& config, const MailMessage& message,
                              std::stop_token stop = {}) override;

 private:
  common::Expected<SendMailEntry> entry();

  std::filesystem::path library_folder_;
  SmtpOptions options_;
  std::mutex mutex_;
  SendMailEntry entry_ = nullptr;  // once loaded; a library that failed is tried again next send
};

}  // namespace oxlan::notifications
