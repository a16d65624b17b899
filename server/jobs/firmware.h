// The firmware catalogue update, run after each cleanup: asks the firmware download server which
// image is current and, for a version not yet known, downloads it below the web root (fw/N.bin),
// verifies its MD5 digest and records it, so that older devices are offered the upgrade.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class TervolanServer;

// Starts the update and returns at once; the downloads finish on the main loop and every outcome
// is logged. `done`, if given, runs when the update has ended, whatever the outcome.
void update_fw(TervolanServer& server, std::function<void()> done = {});

// The catalogue URL for a base URL such as "https://firmware.example.org", or nothing (with the
// reason logged) when the base is not an https URL, or an http URL of a loopback host.
std::optional<std::string> firmware_catalogue_url(const std::string& base);

// The current image as the catalogue (/fw/index.json) names it.
struct FirmwareIndex {
  int version = 0;
  std::string filename;
  std::string md5;
};

// Reads a catalogue; nothing (with the reason logged) when it is not JSON or lacks a version of
// at least 1, a file name or a digest.
std::optional<FirmwareIndex> firmware_index_parse(std::string_view text);

// The download URL of `filename` from the catalogue below `base` (without trailing slashes), or
// nothing (logged) when the name would lead to another host or port.
std::optional<std::string> firmware_image_url(const std::string& base, const std::string& filename);
