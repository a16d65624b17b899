// The firmware catalogue update, run after each cleanup: asks the firmware download server which
// image is current and, for a version not yet known, downloads it below the web root (fw/N.bin),
// verifies its MD5 digest and records it, so that older devices are offered the upgrade.
#pragma once

#include <functional>
#include <optional>
#include <string>

class TervolanServer;

// Starts the update and returns at once; the downloads finish on the main loop and every outcome
// is logged. `done`, if given, runs when the update has ended, whatever the outcome.
void update_fw(TervolanServer& server, std::function<void()> done = {});

// The catalogue URL for a base URL such as "https://firmware.example.org", or nothing (with the
// reason logged) when the base is not an https URL, or an http URL of a loopback host.
std::optional<std::string> firmware_catalogue_url(const std::string& base);
