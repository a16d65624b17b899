// The alert check, run every minute: devices whose latest readings left their thresholds and
// whose owner asked for e-mail get one alert mail each, repeated every `remind_interval` seconds
// while the alert lasts.
//
// The check runs on the main loop; the mail goes out on the server's mail worker (mailer.h), with
// the mail settings as they were when the check queued it.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "server/core/settings.h"
#include "server/storage/records.h"

class TervolanServer;

// One alerting device as the check reads it from the storage.
using AlertDevice = TervolanAlertCandidate;

// The settings a mail is sent with ("smtp-server", "email-from", "email-to").
struct MailSettings {
  std::optional<std::string> smtp_server;
  std::optional<std::string> email_from;
  std::optional<std::string> email_to;

  // A copy of the current settings (main loop only).
  static MailSettings current(const TervolanSettings& settings);
};

// Queues a mail for every device due for an alert and stamps it; always true.
bool check_alerts(TervolanServer& server);
// check_alerts with `now` (Unix seconds) given.
bool check_alerts_at(TervolanServer& server, gint64 now);
// Runs the main context until every alert mail queued so far has been delivered or has failed,
// and its log lines are stored.
void check_alerts_wait(TervolanServer& server);
// The mail text for one device: the heading line, then one line per value out of range.
std::string alert_body(const AlertDevice& device);
// Mails `body` with `subject` to every address of `settings.email_to` through
// `settings.smtp_server`; failures are logged. True when the mail server accepted the message.
// Blocks for as long as the SMTP exchange takes: any thread but the main loop's.
bool send_email(const MailSettings& settings, const char* subject, const char* body);
