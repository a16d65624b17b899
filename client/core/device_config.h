// A device's configuration as the server reports it, the texts the client shows for it (MAC
// display form, firmware version), the request bodies that change it, and TervolanDeviceOps, the
// operations that read, change, upgrade, identify and delete a device.
#pragma once

#include <json-glib/json-glib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/threshold_settings.h"

// A device's configuration from GET /api/devices?device=<id>.
struct TervolanDeviceConfig {
  int id = 0;
  std::string mac;
  std::string name;         // empty when the server has none
  std::string description;  // empty when the server has none
  bool has_name = false;    // the server holds a name (perhaps an empty one)
  bool has_description = false;
  int update_interval = -1;
  int measure_interval = -1;
  int rescan_interval = -1;
  std::optional<int> firmware;  // missing from the reply: nothing
  int firmware_upgrade = 0;
  TervolanThresholdSettings thresholds;
};

// Reads a configuration reply's root object (missing or null members keep their defaults).
TervolanDeviceConfig tervolan_device_config_read(JsonObject* root);

// A 12-character MAC as six colon-separated pairs; any other text unchanged.
std::optional<std::string> format_mac(const std::optional<std::string>& mac);

// The firmware number as "major.minor.patch" (10203 is 1.2.3); "" when there is none.
std::string tervolan_firmware_text(std::optional<int> firmware);

// The PATCH /api/devices body: id, name and description when given (the server keeps what is
// left out) and, when given, the thresholds.
std::string tervolan_device_patch_body(int id, const std::optional<std::string>& name,
                                       const std::optional<std::string>& description,
                                       const TervolanThresholdSettings* thresholds);

// One message queued for a device: {"set": name, "value": ...} or {"cmd": name}.
struct TervolanDeviceMessage {
  std::string key;  // "set" or "cmd"
  std::string name;
  std::optional<int> number;
  std::optional<std::string> text;
};

// The POST /api/messages body for `device_id`.
std::string tervolan_device_messages_body(int device_id,
                                          const std::vector<TervolanDeviceMessage>& messages);

// The firmware upgrade message: the firmware number followed by ".bin".
TervolanDeviceMessage tervolan_ota_message(int firmware);
// The message that makes a device identify itself for `seconds`.
TervolanDeviceMessage tervolan_identify_message(int seconds);

// The messages of a configuration change, in queue order: intervals of 0 or more, then "save".
std::vector<TervolanDeviceMessage> tervolan_config_messages(int update_interval,
                                                            int measure_interval,
                                                            int rescan_interval, bool permanent);

class TervolanConnection;
struct TervolanResult;

// How a device change went: the properties (PATCH) and the queued messages (POST) are two
// requests; the messages go out whatever the PATCH answered, unless it got no reply at all.
struct TervolanChangeOutcome {
  bool properties_ok = false;
  bool messages_ok = false;
  bool sent_messages = false;
  bool ok() const { return properties_ok && messages_ok; }
};

class TervolanDeviceOps {
 public:
  using ConfigDone = std::function<void(const TervolanResult& result,
                                        const std::optional<TervolanDeviceConfig>& config)>;
  using ResultDone = std::function<void(const TervolanResult& result)>;

  explicit TervolanDeviceOps(TervolanConnection& connection) : connection_(connection) {}

  // Fetches a device's configuration; nothing when the reply has no positive "id" (for example
  // the server's not-found answer) or does not parse.
  void fetch(int id, ConfigDone done);
  // Changes a device: its properties (name and description when given, thresholds only when
  // given and the server speaks them), then its interval messages (-1: unchanged) and "save".
  void change(int id, const std::optional<std::string>& name,
              const std::optional<std::string>& description, int update_interval,
              int measure_interval, int rescan_interval, bool permanent,
              const TervolanThresholdSettings* thresholds,
              std::function<void(const TervolanChangeOutcome&)> done);
  // Queues a firmware upgrade / an identification of `seconds`.
  void upgrade(int id, int firmware, ResultDone done);
  void identify(int id, int seconds, ResultDone done);
  // Deletes a device.
  void remove(int id, ResultDone done);

 private:
  void queue(int id, const std::vector<TervolanDeviceMessage>& messages, ResultDone done);
  TervolanConnection& connection_;
};
