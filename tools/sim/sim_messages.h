// The messages a device finds in its queue on the server, and what the simulated firmware makes
// of them: interval changes, "save", "identify" and firmware upgrades ("ota").
#pragma once

#include <string>
#include <vector>

// One queued message as GET /api/messages returns it.
struct SimQueued {
  int id = 0;
  std::string text;  // the message's compact JSON
};

// What a message asks of the device.
struct SimMessage {
  enum class Kind { kSetInterval, kSave, kIdentify, kOta, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string interval;  // kSetInterval: "update_interval", "measure_interval" or "rescan_interval"
  int seconds = 0;       // kSetInterval, kIdentify
  int firmware = 0;      // kOta: the version named by the file
  std::string file;      // kOta: "<version>.bin"
};

// The entries of a GET /api/messages reply; entries that are not {"id", "message"} are skipped.
std::vector<SimQueued> sim_queued_from_reply(const std::string& body);
// Interprets one message; anything the firmware does not know reads as kUnknown.
SimMessage sim_message_parse(const std::string& text);
