// Everything the client reads from a server reply: discovery, the device list, the current
// readings, a device's configuration and the export tables. A reply may come from any host the
// scan reaches, so none of them may crash, whatever the body.
//
// Input: one byte that picks the export style, then the reply body.
#include <cstdint>
#include <string>

#include "client/core/connection.h"
#include "client/core/device_config.h"
#include "client/core/device_list.h"
#include "client/core/discovery.h"
#include "client/core/export.h"
#include "client/core/history.h"
#include "client/core/json_reader.h"
#include "client/core/text.h"
#include "common/c_ptr.h"
#include "fuzz/fuzz_support.h"

namespace {

void read_list(JsonNode* root) {
  if (!root || !JSON_NODE_HOLDS_ARRAY(root)) return;
  JsonArray* list = json_node_get_array(root);
  for (guint i = 0; i < json_array_get_length(list); ++i) {
    JsonNode* node = json_array_get_element(list, i);
    if (!JSON_NODE_HOLDS_OBJECT(node)) continue;
    TervolanDeviceEntry entry = tervolan_device_entry_read(json_node_get_object(node));
    entry.display_name();
    format_mac(entry.mac);
    tstamp_to_string(entry.timestamp, "utc");
  }
}

void read_object(JsonObject* root) {
  TervolanCurrentData data = tervolan_current_data_read(root);
  tstamp_to_string(data.meta_timestamp, "local");
  tervolan_current_battery_read(root);
  TervolanDeviceConfig config = tervolan_device_config_read(root);
  tervolan_firmware_text(config.firmware);
  format_mac(config.mac);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_log_policy();
  // Local times in the tables do not depend on the machine's zone.
  g_setenv("TZ", "Europe/Berlin", TRUE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  uint8_t style_byte = input.take<uint8_t>();
  // The body as the client keeps it: up to the first NUL.
  std::string body = tervolan_bytes_to_string(input.rest());

  tervolan_parse_helo(body);
  if (JsonNodePtr root = tervolan_json_parse(body)) {
    read_list(root.get());
    read_object(tervolan_json_root_object(root.get()));
  }

  static const char* const kFormats[] = {"csv", "txt"};
  static const char* const kTimestamps[] = {"utime", "utc", "local"};
  TervolanExportStyle style;
  style.format = kFormats[style_byte & 1];
  style.timestamp = kTimestamps[(style_byte >> 1) % 3];
  style.dont_zap = (style_byte & 0x80) != 0;
  for (TervolanExportKind kind :
       {TervolanExportKind::kData, TervolanExportKind::kBattery, TervolanExportKind::kLogs})
    tervolan_export_table(kind, body, style);
  tervolan_history_read(body, style.dont_zap);
  tervolan_printable(body);
  tervolan_quote_bounded(body);
  return 0;
}
