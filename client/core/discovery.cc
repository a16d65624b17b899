#include "client/core/discovery.h"

#include <algorithm>

#include "client/core/application.h"
#include "client/core/json_reader.h"
#include "common/log.h"

namespace {

// Every address of a scan is tried in turn, one per tick.
constexpr guint kScanStepMs = 10;
constexpr guint kScanTimeout = 1;

}  // namespace

int tervolan_negotiate_api(gint64 server_api, gint64 server_age) {
  gint64 common = std::min<gint64>(kTervolanClientApi, server_api);
  // Any host may answer the scan: a difference beyond 64 bits means a lowest version far above
  // ours or a newest one far below, so no common version either way.
  gint64 server_lowest = 0;
  if (__builtin_sub_overflow(server_api, server_age, &server_lowest)) return 0;
  gint64 lowest = std::max<gint64>(kTervolanClientApi - kTervolanClientApiAge, server_lowest);
  return common < lowest ? 0 : static_cast<int>(common);
}

std::optional<int> tervolan_parse_helo(std::string_view body) {
  std::optional<JsonNodePtr> root = tervolan_json_load(body);
  if (!root) {
    std::string text(body);
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to parse data: %s\n", text.c_str());
    return std::nullopt;
  }
  JsonObject* object = tervolan_json_root_object(root->get());
  int version = 0;
  if (tervolan_json_string(object, "application") == "tervolan")
    version =
        tervolan_negotiate_api(tervolan_json_int(object, "api"), tervolan_json_int(object, "age"));
  if (version == 0) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "The server API is incompatible\n");
    return std::nullopt;
  }
  return version;
}

GInetAddress* tervolan_get_my_ip() {
  // Tests and CI name the address so that a scan never leaves the loopback network.
  if (const char* forced = g_getenv("TERVOLAN_LAN_ADDRESS")) {
    GInetAddress* address = g_inet_address_new_from_string(forced);
    if (address && g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4) return address;
    if (address) g_object_unref(address);
    return nullptr;
  }
  GObjectPtr<GResolver> resolver(g_resolver_get_default());
  GList* addresses = g_resolver_lookup_by_name(resolver.get(), g_get_host_name(), nullptr, nullptr);
  GInetAddress* result = nullptr;
  for (GList* item = addresses; item; item = item->next) {
    GInetAddress* address = G_INET_ADDRESS(item->data);
    if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4 &&
        !g_inet_address_get_is_loopback(address))
      result = address;
  }
  if (result) g_object_ref(result);
  g_resolver_free_addresses(addresses);
  return result;
}

bool TervolanApplication::test_server(GInetAddress* address) {
  g_return_val_if_fail(address != nullptr, false);
  GCharPtr text(g_inet_address_to_string(address));
  int port = g_settings_get_int(settings(), "rest-port");
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Testing %s:%d\n", text.get(), port);
  GObjectPtr<SoupMessage> message(
      soup_message_new("GET", server_url(address, "/api/helo").c_str()));
  if (!message) return false;
  GError* raw = nullptr;
  GBytesPtr bytes(soup_session_send_and_read(session(), message.get(), nullptr, &raw));
  if (!bytes) {
    GErrorPtr error(raw);
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "%s\n", error_text(raw));
    return false;
  }
  if (soup_message_get_status(message.get()) != SOUP_STATUS_OK) return false;
  std::optional<int> version = tervolan_parse_helo(tervolan_bytes_to_string(bytes.get()));
  if (!version) return false;
  api_version_ = *version;
  set_server_ip(address);
  return true;
}

void TervolanApplication::set_server_ip(GInetAddress* address) {
  if (!address) {
    server_found_ = false;
    return;
  }
  server_address_.reset(G_INET_ADDRESS(g_object_ref(address)));
  GCharPtr text(g_inet_address_to_string(address));
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Server found: %s\n", text.get());
  server_found_ = true;
  scan_started_ = false;
  g_settings_set_string(settings(), "rest-addr", text.get());
  update_devices();
  update_server_dialog();
}

bool TervolanApplication::scan_lan() {
  if (scan_started_) return false;
  scan_started_ = true;
  server_found_ = false;
  GObjectPtr<GInetAddress> mine(tervolan_get_my_ip());
  if (!mine) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Cannot determine the local IPv4 address\n");
    scan_started_ = false;
    return false;
  }
  GCharPtr text(g_inet_address_to_string(mine.get()));
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "My IP is %s\n", text.get());
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Scanning for server...\n");
  scan_ = std::make_unique<ScanState>();
  std::copy_n(g_inet_address_to_bytes(mine.get()), 4, scan_->octets);
  scan_->saved_timeout = soup_session_get_timeout(session());
  soup_session_set_timeout(session(), kScanTimeout);
  scan_->source = timer_id_ = g_timeout_add(kScanStepMs, scan_step_cb, this);
  return true;
}

gboolean TervolanApplication::scan_step_cb(gpointer self) {
  return static_cast<TervolanApplication*>(self)->scan_step() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

bool TervolanApplication::scan_step() {
  int octet = scan_->next;
  scan_->octets[3] = static_cast<guint8>(octet);
  GObjectPtr<GInetAddress> address(
      g_inet_address_new_from_bytes(scan_->octets, G_SOCKET_FAMILY_IPV4));
  test_server(address.get());
  if (octet < 254 && !server_found_) {
    scan_->next = octet + 1;
    return true;
  }
  scan_finished();
  return false;
}

void TervolanApplication::scan_finished() {
  soup_session_set_timeout(session(), scan_->saved_timeout);
  scan_.reset();
  scan_started_ = false;
  if (scan_from_button_ && gui_) gui_->scan_button_release();
  scan_from_button_ = false;
  if (!server_found_ && !get_in_gui_mode()) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "No server found\n");
    cli_exit(1);
  }
}

void TervolanApplication::update_server_dialog() {
  if (!gui_) return;
  GCharPtr address(g_settings_get_string(settings(), "rest-addr"));
  GCharPtr user(g_settings_get_string(settings(), "rest-user"));
  GCharPtr pass(g_settings_get_string(settings(), "rest-pass"));
  gui_->connection_dialog_fill(address.get(), g_settings_get_int(settings(), "rest-port"),
                               user.get(), pass.get());
}

void TervolanApplication::on_connection_apply(const std::string& address, int port,
                                              const std::string& user,
                                              const std::string& password) {
  g_settings_set_string(settings(), "rest-addr", address.c_str());
  g_settings_set_int(settings(), "rest-port", port);
  g_settings_set_string(settings(), "rest-user", user.c_str());
  g_settings_set_string(settings(), "rest-pass", password.c_str());
  resolve_and_test(address.c_str());
}

void TervolanApplication::on_scan_lan_clicked() {
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* app = static_cast<TervolanApplication*>(self);
        app->server_found_ = false;
        app->scan_from_button_ = app->scan_lan();
        if (!app->scan_from_button_ && app->gui_) app->gui_->scan_button_release();
        return G_SOURCE_REMOVE;
      },
      this);
}
