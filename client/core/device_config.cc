/*
 * Translates between the server's JSON and the client's device structs, and runs the device
 * operations over the connection. Reading fills a config member by member from one flat object;
 * writing builds a body with JsonBuilder and turns it into text through one shared helper. Name,
 * description and thresholds travel in a PATCH, while intervals, firmware upgrades and identify
 * requests are queued as messages by a POST. A change uses both, the PATCH first. Outcomes reach
 * the caller through callbacks, which can run before the call returns when no server is accepted.
 */
#include "client/core/device_config.h"

#include "client/core/connection.h"
#include "client/core/json_reader.h"
#include "common/c_ptr.h"
#include "common/log.h"

namespace {

// Both callers close the outer object first, since the root must be a finished value. The builder
// stays theirs; the root node and the text handed out here are new allocations, freed by the smart
// pointers once the text has been copied into the returned string.
std::string generate(JsonBuilder* builder) {
  JsonNodePtr root(json_builder_get_root(builder));
  GObjectPtr<JsonGenerator> generator(json_generator_new());
  json_generator_set_root(generator.get(), root.get());
  GCharPtr text(json_generator_to_data(generator.get(), nullptr));
  return text.get();
}

}  // namespace

TervolanDeviceConfig tervolan_device_config_read(JsonObject* root) {
  TervolanDeviceConfig config;
  config.id = static_cast<int>(tervolan_json_int(root, "id"));
  config.mac = tervolan_json_string(root, "mac").value_or("");
  std::optional<std::string> name = tervolan_json_string(root, "name");
  std::optional<std::string> description = tervolan_json_string(root, "description");
  // A missing name and an empty one both end up as "" below, so these flags keep the difference.
  config.has_name = name.has_value();
  config.has_description = description.has_value();
  config.name = name.value_or("");
  config.description = description.value_or("");
  // -1 marks an interval the reply did not give. tervolan_config_messages() skips negative values,
  // so a config that is read and sent back sets no interval the server left out; 0 remains a real
  // value.
  config.update_interval = static_cast<int>(tervolan_json_int(root, "update_interval", -1));
  config.measure_interval = static_cast<int>(tervolan_json_int(root, "measure_interval", -1));
  config.rescan_interval = static_cast<int>(tervolan_json_int(root, "rescan_interval", -1));
  // Assigned only when the member exists, so that an unknown firmware is not mistaken for version
  // 0. The null test comes first because json-glib needs a valid object.
  if (root && json_object_has_member(root, "firmware"))
    config.firmware = static_cast<int>(tervolan_json_int(root, "firmware"));
  config.firmware_upgrade = static_cast<int>(tervolan_json_int(root, "firmware_upgrade"));
  // The limits lie beside the other members, not in an object of their own, and
  // tervolan_device_patch_body() writes them back under the same names.
  TervolanThresholdSettings& t = config.thresholds;
  t.temperature_min = tervolan_json_double(root, "temperature_min");
  t.temperature_max = tervolan_json_double(root, "temperature_max");
  t.pressure_min = tervolan_json_double(root, "pressure_min");
  t.pressure_max = tervolan_json_double(root, "pressure_max");
  t.humidity_min = tervolan_json_double(root, "humidity_min");
  t.humidity_max = tervolan_json_double(root, "humidity_max");
  t.battery_min = tervolan_json_double(root, "battery_min");
  t.email_alerts = tervolan_json_bool(root, "email_alerts");
  t.remind_interval = static_cast<int>(tervolan_json_int(root, "remind_interval"));
  return config;
}

// Puts colons between the pairs of a 12-character address: "a1b2c3d4e5f6" becomes
// "a1:b2:c3:d4:e5:f6". Anything else, such as no value or an address that already has colons,
// comes back unchanged. The characters themselves are not checked.
std::optional<std::string> format_mac(const std::optional<std::string>& mac) {
  if (!mac || mac->size() != 12) return mac;
  std::string text;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) text += ':';
    text.append(*mac, i, 2);
  }
  return text;
}

// The number holds two decimal digits for each of the last two parts: 10203 gives 10203 / 10000 =
// 1, 203 / 100 = 2 and 3, so "1.2.3". No value gives an empty text, but 0 gives "0.0.0".
std::string tervolan_firmware_text(std::optional<int> firmware) {
  if (!firmware) return "";
  int v = *firmware;
  GCharPtr text(g_strdup_printf("%d.%d.%d", v / 10000, (v % 10000) / 100, v % 100));
  return text.get();
}

// A value that is not given leaves its member out, whereas an empty name or description is sent as
// "". Without thresholds none of their nine members appears.
std::string tervolan_device_patch_body(int id, const std::optional<std::string>& name,
                                       const std::optional<std::string>& description,
                                       const TervolanThresholdSettings* thresholds) {
  GObjectPtr<JsonBuilder> builder(json_builder_new());
  JsonBuilder* b = builder.get();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "id");
  json_builder_add_int_value(b, id);
  if (name) {
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, name->c_str());
  }
  if (description) {
    json_builder_set_member_name(b, "description");
    json_builder_add_string_value(b, description->c_str());
  }
  if (thresholds) {
    // The seven limits share one loop because they are all doubles; the other two settings need a
    // different JSON type and follow on their own.
    const std::pair<const char*, double> bounds[] = {
        {"temperature_min", thresholds->temperature_min},
        {"temperature_max", thresholds->temperature_max},
        {"pressure_min", thresholds->pressure_min},
        {"pressure_max", thresholds->pressure_max},
        {"humidity_min", thresholds->humidity_min},
        {"humidity_max", thresholds->humidity_max},
        {"battery_min", thresholds->battery_min}};
    for (const auto& [member, bound] : bounds) {
      json_builder_set_member_name(b, member);
      json_builder_add_double_value(b, bound);
    }
    json_builder_set_member_name(b, "email_alerts");
    json_builder_add_boolean_value(b, thresholds->email_alerts);
    json_builder_set_member_name(b, "remind_interval");
    json_builder_add_int_value(b, thresholds->remind_interval);
  }
  json_builder_end_object(b);
  return generate(b);
}

// The key of a message becomes a member name and its name the value, as in
// {"device":7,"messages":[{"set":"update_interval","value":60}]}.
std::string tervolan_device_messages_body(int device_id,
                                          const std::vector<TervolanDeviceMessage>& messages) {
  GObjectPtr<JsonBuilder> builder(json_builder_new());
  JsonBuilder* b = builder.get();
  json_builder_begin_object(b);
  json_builder_set_member_name(b, "device");
  json_builder_add_int_value(b, device_id);
  json_builder_set_member_name(b, "messages");
  json_builder_begin_array(b);
  for (const TervolanDeviceMessage& message : messages) {
    json_builder_begin_object(b);
    json_builder_set_member_name(b, message.key.c_str());
    json_builder_add_string_value(b, message.name.c_str());
    // A number takes precedence over a text, and 0 is still sent because only its presence is
    // tested. With neither, "value" is left out, as in {"cmd":"save"}.
    if (message.number) {
      json_builder_set_member_name(b, "value");
      json_builder_add_int_value(b, *message.number);
    } else if (message.text) {
      json_builder_set_member_name(b, "value");
      json_builder_add_string_value(b, message.text->c_str());
    }
    json_builder_end_object(b);
  }
  json_builder_end_array(b);
  json_builder_end_object(b);
  return generate(b);
}

// Negative intervals are skipped. For example 60, -1, 0 and true give three messages:
// update_interval 60, rescan_interval 0 and save.
std::vector<TervolanDeviceMessage> tervolan_config_messages(int update_interval,
                                                            int measure_interval,
                                                            int rescan_interval, bool permanent) {
  std::vector<TervolanDeviceMessage> messages;
  if (update_interval >= 0) messages.push_back({"set", "update_interval", update_interval, {}});
  if (measure_interval >= 0) messages.push_back({"set", "measure_interval", measure_interval, {}});
  if (rescan_interval >= 0) messages.push_back({"set", "rescan_interval", rescan_interval, {}});
  // Goes last, so that it stands behind the values set in the same batch.
  if (permanent) messages.push_back({"cmd", "save", {}, {}});
  return messages;
}

// The file name uses the plain number, not the dotted form: 10203 becomes "10203.bin".
TervolanDeviceMessage tervolan_ota_message(int firmware) {
  return {"set", "ota", {}, std::to_string(firmware) + ".bin"};
}

TervolanDeviceMessage tervolan_identify_message(int seconds) {
  return {"set", "identify", seconds, {}};
}

// The config is empty when the request failed, the body did not parse or no usable id was found. A
// result that is ok() can therefore come without a config, and callers must test both.
void TervolanDeviceOps::fetch(int id, ConfigDone done) {
  connection_.request("GET", "/api/devices?device=" + std::to_string(id), std::nullopt,
                      kTervolanReplySmall, [done = std::move(done)](const TervolanResult& result) {
                        std::optional<TervolanDeviceConfig> config;
                        if (result.ok()) {
                          // The parsed tree lives only inside this block; the config keeps its own
                          // copies of the strings.
                          if (JsonNodePtr root = tervolan_json_parse(result.body)) {
                            config =
                                tervolan_device_config_read(tervolan_json_root_object(root.get()));
                            // Any JSON object can be read into a config, so a positive id is what
                            // tells a device from some other reply.
                            if (config->id <= 0) config.reset();
                          }
                        }
                        done(result, config);
                      });
}

// Runs in two steps and reports each separately. The messages follow after any reply to the PATCH,
// even a refusal, so one half can succeed without the other. This object must outlive the first
// reply, because the callback uses it to queue the messages.
void TervolanDeviceOps::change(int id, const std::optional<std::string>& name,
                               const std::optional<std::string>& description, int update_interval,
                               int measure_interval, int rescan_interval, bool permanent,
                               const TervolanThresholdSettings* thresholds,
                               std::function<void(const TervolanChangeOutcome&)> done) {
  // Thresholds go only to servers with API 3 or later; for an older one they are dropped without
  // notice while the rest is still sent. They are written into the body right here, so the pointer
  // need not stay valid after the call.
  const TervolanThresholdSettings* sent = connection_.api_version() > 2 ? thresholds : nullptr;
  std::string patch = tervolan_device_patch_body(id, name, description, sent);
  std::vector<TervolanDeviceMessage> messages =
      tervolan_config_messages(update_interval, measure_interval, rescan_interval, permanent);
  connection_.request("PATCH", "/api/devices", patch, kTervolanReplySmall,
                      [this, id, messages, done = std::move(done)](const TervolanResult& result) {
                        TervolanChangeOutcome outcome;
                        outcome.properties_ok = result.ok();
                        // Without any reply the messages are not sent either.
                        if (result.outcome == TervolanOutcome::kNoReply ||
                            result.outcome == TervolanOutcome::kNotConnected) {
                          done(outcome);
                          return;
                        }
                        // Set before the answer is known, so that the caller can tell messages
                        // that failed from messages that were not tried.
                        outcome.sent_messages = true;
                        queue(id, messages, [outcome, done](const TervolanResult& queued) mutable {
                          outcome.messages_ok = queued.ok();
                          done(outcome);
                        });
                      });
}

// The body is built before this returns, so callers may pass a temporary list.
void TervolanDeviceOps::queue(int id, const std::vector<TervolanDeviceMessage>& messages,
                              ResultDone done) {
  connection_.request("POST", "/api/messages", tervolan_device_messages_body(id, messages),
                      kTervolanReplySmall, std::move(done));
}

// A good result means that the server took the message, not that the device has finished
// upgrading.
void TervolanDeviceOps::upgrade(int id, int firmware, ResultDone done) {
  queue(id, {tervolan_ota_message(firmware)}, std::move(done));
}

void TervolanDeviceOps::identify(int id, int seconds, ResultDone done) {
  queue(id, {tervolan_identify_message(seconds)}, std::move(done));
}

void TervolanDeviceOps::remove(int id, ResultDone done) {
  connection_.request("DELETE", "/api/devices?device=" + std::to_string(id), std::nullopt,
                      kTervolanReplySmall, std::move(done));
}
