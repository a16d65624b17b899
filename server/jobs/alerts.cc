#include "server/jobs/alerts.h"

#include <optional>
#include <vector>

#include "common/c_ptr.h"
#include "common/log.h"
#include "server/core/log_handler.h"
#include "server/core/server.h"
#include "server/core/settings.h"
#include "server/jobs/mailer.h"
#include "server/mail/smtp.h"

namespace {

// "%g" whatever the process locale says about decimal points.
std::string format_g(double value) {
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  return g_ascii_formatd(buffer, sizeof buffer, "%g", value);
}

bool outside(double value, double min, double max) {
  return value < min || value > max;
}

// The host and port of "smtp-server" ("host", "host:port" or "[v6]:port"; port 25 by default).
std::pair<std::string, std::string> smtp_endpoint(const std::string& setting) {
  GObjectPtr<GSocketConnectable> address(g_network_address_parse(setting.c_str(), 25, nullptr));
  if (!address) return {setting, "25"};
  auto* network = G_NETWORK_ADDRESS(address.get());
  return {g_network_address_get_hostname(network),
          std::to_string(g_network_address_get_port(network))};
}

// The server's mail worker, made on first use. It lives as long as the server's HTTP object,
// which the server owns: destroying the server stops the worker.
TervolanMailer& mailer_of(TervolanServer& server) {
  constexpr const char* kKey = "tervolan-mailer";
  GObject* owner = G_OBJECT(server.soup());
  auto* mailer = static_cast<TervolanMailer*>(g_object_get_data(owner, kKey));
  if (!mailer) {
    mailer = new TervolanMailer();
    g_object_set_data_full(owner, kKey, mailer,
                           [](gpointer data) { delete static_cast<TervolanMailer*>(data); });
  }
  return *mailer;
}

// Runs on the mail worker: the mail, then the same log lines the check always wrote.
void deliver(const MailSettings& settings, int device_id, const std::string& body) {
  if (send_email(settings, "Tervolan alert", body.c_str()))
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Sent alert on device %d", device_id);
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s", body.c_str());
}

}  // namespace

MailSettings MailSettings::current(const TervolanSettings& settings) {
  return {settings.smtp_server, settings.email_from, settings.email_to};
}

std::string alert_body(const AlertDevice& d) {
  // A device that was never named is known by its MAC.
  const std::string& shown = d.has_name && !d.name.empty() ? d.name : d.mac;
  GCharPtr escaped(g_strescape(shown.c_str(), nullptr));
  GCharPtr heading(g_strdup_printf("Tervolan alert from device #%d (%s)\n", d.id, escaped.get()));
  std::string body = heading.get();
  if (d.data_alert) {
    if (outside(d.temperature, d.temperature_min, d.temperature_max))
      body += "Temperature = " + format_g(d.temperature) + "!\n";
    if (outside(d.pressure, d.pressure_min, d.pressure_max))
      body += "Pressure = " + format_g(d.pressure / 1000) + " kPa!\n";
    if (outside(d.humidity, d.humidity_min, d.humidity_max))
      body += "Humidity = " + format_g(d.humidity) + "!\n";
  }
  if (d.power_alert) body += "Battery level = " + format_g(d.battery_level) + "!\n";
  return body;
}

bool send_email(const MailSettings& settings, const char* subject, const char* body) {
  g_return_val_if_fail(subject != nullptr, false);
  g_return_val_if_fail(body != nullptr, false);
  const std::optional<std::string>& from = settings.email_from;
  if (!from || from->empty()) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "No sender address set (email-from), alert mail not sent");
    return false;
  }
  auto [host, port] = smtp_endpoint(settings.smtp_server.value_or(""));
  Smtp* smtp = nullptr;
  SmtpStatusCode status =
      smtp_open(host.c_str(), port.c_str(), SMTP_SECURITY_NONE, SMTP_NO_FLAGS, nullptr, &smtp);
  if (status != SMTP_STATUS_OK || !smtp) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Failed to open SMTP connection. Status: %d (%s)\n", status,
                 smtp_status_code_errstr(status));
    if (smtp) smtp_close(smtp);
    return false;
  }
  auto give_up = [&](const char* what) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s() failed. Status: %d (%s)\n", what, status,
                 smtp_status_code_errstr(status));
    smtp_close(smtp);
    return false;
  };
  GStrvPtr recipients(g_strsplit(settings.email_to.value_or("").c_str(), ",", -1));
  for (gchar** piece = recipients.get(); *piece; ++piece) {
    status = smtp_address_add(smtp, SMTP_ADDRESS_TO, g_strstrip(*piece), nullptr);
    if (status != SMTP_STATUS_OK) return give_up("address_add");
  }
  status = smtp_address_add(smtp, SMTP_ADDRESS_FROM, from->c_str(), nullptr);
  if (status != SMTP_STATUS_OK) return give_up("address_add");
  status = smtp_header_add(smtp, "Subject", subject);
  if (status != SMTP_STATUS_OK) return give_up("header_add");
  status = smtp_mail(smtp, body);
  if (status != SMTP_STATUS_OK) return give_up("mail");
  smtp_close(smtp);
  return true;
}

bool check_alerts(TervolanServer& server) {
  return check_alerts_at(server, tervolan_now());
}

bool check_alerts_at(TervolanServer& server, gint64 now) {
  // Read whole before any is mailed, so the stamps written meanwhile do not disturb the reading.
  std::optional<std::vector<AlertDevice>> devices = server.storage().due_alerts(now);
  if (!devices) return true;
  TervolanMailer& mailer = mailer_of(server);
  MailSettings settings = MailSettings::current(server.settings());
  for (const AlertDevice& device : *devices) {
    // Its previous mail is still on the way (a slow relay): it stays due and is looked at again.
    if (mailer.waiting(device.id)) continue;
    std::string body = alert_body(device);
    TervolanMailer::Queued queued =
        mailer.queue(device.id, [settings, id = device.id, body] { deliver(settings, id, body); });
    if (queued == TervolanMailer::Queued::kFull) {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Too many alert mails waiting, alert on device %d not sent",
                   device.id);
      TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s", body.c_str());
    }
    // Stamped also when the mail fails: the next attempt waits for the reminder interval.
    server.storage().stamp_alert(device.id, now);
  }
  return true;
}

void check_alerts_wait(TervolanServer& server) {
  TervolanMailer& mailer = mailer_of(server);
  while (!mailer.idle()) g_main_context_iteration(nullptr, TRUE);
  tervolan_log_flush();
}
