/*
 * Joins the connection, server scan, device list, exports and sensor into one core over shared
 * settings and a single HTTP client. After start_timer, a GLib timeout drives it: each tick looks
 * for a server while disconnected, and polls the devices once connected. Results come back through
 * callbacks, so the object must outlive the requests it has started.
 */
#include "client/core/application.h"

#include <algorithm>

#include "client/serial/port_choice.h"
#include "common/c_ptr.h"
#include "common/log.h"

TervolanApplication::TervolanApplication(GSettings* settings, std::unique_ptr<TervolanHttp> http,
                                         TervolanCoreListener& listener,
                                         std::unique_ptr<TervolanSerialPorts> ports)
    : settings_(settings),
      http_(std::move(http)),
      connection_(settings, *http_, listener),
      scan_(connection_, listener),
      devices_(connection_, settings, listener),
      device_ops_(connection_),
      server_config_(connection_),
      exports_(connection_),
      ports_(std::move(ports)),
      usb_(*ports_),
      sensor_(usb_, connection_, settings) {
  g_signal_connect(settings, "changed", G_CALLBACK(on_settings_changed), this);
  sensor_.set_connect_sent(
      [this] { look_for_new_devices_until_ = g_get_monotonic_time() + kLookForNewDevicesUs; });
}

TervolanApplication::~TervolanApplication() {
  // The signal handler and the timer both hold a bare `this`; either one firing after destruction
  // would use freed memory.
  g_signal_handlers_disconnect_by_data(settings_.get(), this);
  if (timer_) g_source_remove(timer_);
}

void TervolanApplication::on_settings_changed(GSettings*, const char* key, gpointer self) {
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Key '%s' changed\n", key);
  if (g_str_equal(key, "rest-pass"))
    static_cast<TervolanApplication*>(self)->connection_.password_changed();
}

void TervolanApplication::find_server(
    bool scan_on_failure, std::function<void(TervolanConnection::TestOutcome outcome)> done) {
  using Outcome = TervolanConnection::TestOutcome;
  connection_.resolve_and_test(
      connection_.configured_address(),
      [this, scan_on_failure, done = std::move(done)](Outcome outcome) mutable {
        // Only kFailed leads to a scan; every other outcome goes straight to the caller.
        if (outcome != Outcome::kFailed || !scan_on_failure) {
          done(outcome);
          return;
        }
        // Shared because two places may need `done`: the scan's callback, and the line below when
        // no scan starts. Moving it into the callback would leave that line an empty function to
        // call.
        auto shared = std::make_shared<std::function<void(Outcome)>>(std::move(done));
        bool started = scan_.start(
            [shared](bool found) { (*shared)(found ? Outcome::kAccepted : Outcome::kFailed); });
        if (!started) (*shared)(Outcome::kFailed);
      });
}

void TervolanApplication::start_timer() {
  if (timer_) return;
  // Read once, so a later change does not alter a running timer. A stored 0 or -5 becomes 1
  // second; cast unclamped, -5 would turn into a huge unsigned interval.
  int interval = std::max(1, g_settings_get_int(settings(), "update-interval"));
  timer_ = g_timeout_add_seconds(
      static_cast<guint>(interval),
      [](gpointer self) -> gboolean {
        return static_cast<TervolanApplication*>(self)->on_timeout() ? G_SOURCE_CONTINUE
                                                                     : G_SOURCE_REMOVE;
      },
      this);
}

bool TervolanApplication::on_timeout() {
  if (!connection_.connected()) {
    scan_.start();  // does nothing while a scan runs
    return true;
  }
  devices_.poll();
  // Set when the sensor's connect request is sent; until it passes, each connected tick also
  // refreshes the list.
  if (g_get_monotonic_time() < look_for_new_devices_until_) devices_.refresh();
  return true;
}

void TervolanApplication::apply_connection(
    const std::string& address, int port, const std::string& user, const std::string& password,
    std::function<void(TervolanConnection::TestOutcome)> done) {
  // Stored before the test, so the new values stay even when it fails.
  g_settings_set_string(settings(), "rest-addr", address.c_str());
  g_settings_set_int(settings(), "rest-port", port);
  g_settings_set_string(settings(), "rest-user", user.c_str());
  g_settings_set_string(settings(), "rest-pass", password.c_str());
  connection_.resolve_and_test(address, std::move(done));
}

void TervolanApplication::scan_usb(GSettings* settings, const TervolanSerialPorts& ports) {
  GCharPtr stored(g_settings_get_string(settings, "usb-port"));
  std::optional<std::string> chosen = tervolan_scan_usb(ports, stored.get());
  // With no port chosen, the stored one is kept.
  if (chosen) g_settings_set_string(settings, "usb-port", chosen->c_str());
}

bool TervolanApplication::open_usb(const std::string& name) {
  GCharPtr stored(g_settings_get_string(settings(), "usb-port"));
  // An empty name means the stored port; the baud rate comes from the settings either way.
  return usb_.open(name.empty() ? std::string(stored.get()) : name,
                   g_settings_get_int(settings(), "usb-baudrate"));
}
