// Finding the server: the discovery reply, API negotiation and this machine's LAN address (the
// tests and the scan themselves are TervolanConnection's and TervolanLanScan's).
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string_view>

// The newest API version the client speaks, and how many older ones it still speaks.
inline constexpr int kTervolanClientApi = 3;
inline constexpr int kTervolanClientApiAge = 1;

// The highest API version both sides speak, or 0 when there is none.
int tervolan_negotiate_api(gint64 server_api, gint64 server_age);

// The negotiated version from a /api/helo reply body; nothing (with a warning) when the reply
// does not parse or names an incompatible server.
std::optional<int> tervolan_parse_helo(std::string_view body);

// This machine's LAN address: TERVOLAN_LAN_ADDRESS when set, else the last non-loopback IPv4
// address of the host name; nullptr when there is none.
GInetAddress* tervolan_get_my_ip();
