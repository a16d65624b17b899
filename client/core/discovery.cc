#include "client/core/discovery.h"

#include <algorithm>

#include "client/core/json_reader.h"
#include "client/core/text.h"
#include "common/log.h"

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
    // Any host may answer a scan: its reply is quoted only in part, and made printable.
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Unable to parse data: %s\n",
                 tervolan_quote_bounded(body).c_str());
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
