#include "client/core/device_config.h"

#include "client/core/application.h"
#include "client/core/cli_options.h"
#include "client/core/json_reader.h"
#include "common/c_ptr.h"
#include "common/log.h"

namespace {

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
  config.has_name = name.has_value();
  config.has_description = description.has_value();
  config.name = name.value_or("");
  config.description = description.value_or("");
  config.update_interval = static_cast<int>(tervolan_json_int(root, "update_interval", -1));
  config.measure_interval = static_cast<int>(tervolan_json_int(root, "measure_interval", -1));
  config.rescan_interval = static_cast<int>(tervolan_json_int(root, "rescan_interval", -1));
  if (root && json_object_has_member(root, "firmware"))
    config.firmware = static_cast<int>(tervolan_json_int(root, "firmware"));
  config.firmware_upgrade = static_cast<int>(tervolan_json_int(root, "firmware_upgrade"));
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

std::optional<std::string> format_mac(const std::optional<std::string>& mac) {
  if (!mac || mac->size() != 12) return mac;
  std::string text;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) text += ':';
    text.append(*mac, i, 2);
  }
  return text;
}

std::string tervolan_firmware_text(std::optional<int> firmware) {
  if (!firmware) return "";
  int v = *firmware;
  GCharPtr text(g_strdup_printf("%d.%d.%d", v / 10000, (v % 10000) / 100, v % 100));
  return text.get();
}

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

std::vector<TervolanDeviceMessage> tervolan_config_messages(int update_interval,
                                                            int measure_interval,
                                                            int rescan_interval, bool permanent) {
  std::vector<TervolanDeviceMessage> messages;
  if (update_interval >= 0) messages.push_back({"set", "update_interval", update_interval, {}});
  if (measure_interval >= 0) messages.push_back({"set", "measure_interval", measure_interval, {}});
  if (rescan_interval >= 0) messages.push_back({"set", "rescan_interval", rescan_interval, {}});
  if (permanent) messages.push_back({"cmd", "save", {}, {}});
  return messages;
}

TervolanDeviceMessage tervolan_ota_message(int firmware) {
  return {"set", "ota", {}, std::to_string(firmware) + ".bin"};
}

TervolanDeviceMessage tervolan_identify_message(int seconds) {
  return {"set", "identify", seconds, {}};
}

void TervolanApplication::update_devcfg(bool thresholds) {
  std::optional<std::string> id;
  if (!get_in_gui_mode())
    id = TervolanCliOptions::device;
  else if (gui_)
    id = gui_->devices_active_id();
  if (!connected() || !id) return;
  request("GET", "/api/devices?device=" + *id, std::nullopt,
          [this, thresholds](const TervolanReply& reply) { on_devcfg(reply, thresholds); });
}

void TervolanApplication::on_devcfg(const TervolanReply& reply, bool thresholds) {
  if (!reply.ok()) {
    if (reply.failed()) cli_fail();
    return;
  }
  JsonNodePtr root = parse_reply(reply);
  if (!root) return;
  TervolanDeviceConfig config = tervolan_device_config_read(tervolan_json_root_object(root.get()));
  if (config.id <= 0) {
    // The window simply keeps what it shows; the command line has nothing left to wait for.
    if (!get_in_gui_mode()) {
      TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "No configuration for device %s\n",
                   TervolanCliOptions::device->c_str());
      cli_exit(1);
    }
    return;
  }
  if (get_in_gui_mode()) {
    if (gui_) {
      gui_->config_dialog_fill(config, thresholds);
      gui_->devices_set_tooltip(config.description);
    }
    return;
  }
  if (TervolanCliOptions::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_Info) {
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  description: '%s'\n", config.description.c_str());
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  update interval: %d\n", config.update_interval);
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  measure interval: %d\n", config.measure_interval);
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  rescan interval: %d\n", config.rescan_interval);
    TERVOLAN_LOG(G_LOG_LEVEL_MESSAGE, "  firmware: %s\n",
                 tervolan_firmware_text(config.firmware).c_str());
    cli_exit(0);
    return;
  }
  apply_cli_change(config);
}

void TervolanApplication::apply_cli_change(const TervolanDeviceConfig& config) {
  using O = TervolanCliOptions;
  TERVOLAN_LOG(G_LOG_LEVEL_INFO, "Device %d: mac = %s\n", config.id,
               format_mac(config.mac)->c_str());
  // What the server has no value for is left out of the change, so that it stays unset (a
  // device without a name is listed by its MAC; an empty name would hide it).
  std::optional<std::string> name, description;
  if (config.has_name) name = config.name;
  if (config.has_description) description = config.description;
  if (O::name) {
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  name: '%s' -> '%s'\n", config.name.c_str(), O::name->c_str());
    name = *O::name;
  }
  if (O::description) {
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  description: '%s' -> '%s'\n", config.description.c_str(),
                 O::description->c_str());
    description = *O::description;
  }
  if (O::measure >= 0)
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  measure interval: %d -> %d\n", config.measure_interval,
                 O::measure);
  if (O::update >= 0)
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  update interval: %d -> %d\n", config.update_interval,
                 O::update);
  if (O::rescan >= 0)
    TERVOLAN_LOG(G_LOG_LEVEL_INFO, "  rescan interval: %d -> %d\n", config.rescan_interval,
                 O::rescan);
  if (O::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_Config)
    config_device(config.id, name, description, O::update, O::measure, O::rescan, O::permanent,
                  nullptr);
  else if (O::cli_mode == TERVOLAN_APPLICATION_CLI_MODE_Delete)
    delete_device(config.id);
}

void TervolanApplication::config_device(
    int id, const std::optional<std::string>& name, const std::optional<std::string>& description,
    int update_interval, int measure_interval, int rescan_interval, bool permanent,
    std::shared_ptr<const TervolanThresholdSettings> thresholds) {
  if (!connected()) return;
  const TervolanThresholdSettings* sent = api_version_ > 2 ? thresholds.get() : nullptr;
  std::string patch = tervolan_device_patch_body(id, name, description, sent);
  std::string messages = tervolan_device_messages_body(
      id, tervolan_config_messages(update_interval, measure_interval, rescan_interval, permanent));
  request("PATCH", "/api/devices", patch, [this, name, messages](const TervolanReply& reply) {
    if (reply.status == 0) return;  // without any reply the messages are not sent either
    bool patch_ok = reply.ok();
    if (patch_ok && gui_) {
      gui_->config_dialog_hide();
      if (name && gui_->devices_active_text() != *name) gui_->devices_rename_active(*name);
    }
    // The messages go out whatever the PATCH answered; the command line still reports a
    // refused PATCH by its exit status.
    queue_messages(messages, messages_outcome(true, patch_ok ? 0 : 1));
  });
}

void TervolanApplication::queue_messages(std::string body, std::function<void(bool ok)> done) {
  request("POST", "/api/messages", std::move(body), [this, done](const TervolanReply& reply) {
    if (reply.ok()) {
      done(true);
    } else if (reply.failed()) {
      done(false);
      cli_fail();
    }
  });
}

std::function<void(bool ok)> TervolanApplication::messages_outcome(bool hide_dialog,
                                                                   int cli_status) {
  return [this, hide_dialog, cli_status](bool ok) {
    if (!get_in_gui_mode()) {
      if (ok) cli_exit(cli_status);
    } else if (gui_) {
      if (ok) {
        if (hide_dialog) gui_->config_dialog_hide();
      } else {
        gui_->config_dialog_show();
      }
    }
  };
}

void TervolanApplication::upgrade_device(int id, int firmware) {
  if (!connected()) return;
  queue_messages(tervolan_device_messages_body(id, {tervolan_ota_message(firmware)}),
                 messages_outcome(true, 0));
}

void TervolanApplication::identify_device(int id, int seconds) {
  if (!connected()) return;
  queue_messages(tervolan_device_messages_body(id, {tervolan_identify_message(seconds)}),
                 messages_outcome(false, 0));
}

void TervolanApplication::delete_device(int id) {
  if (!connected() || id == 0) return;
  request("DELETE", "/api/devices?device=" + std::to_string(id), std::nullopt,
          [this](const TervolanReply& reply) {
            if (reply.ok()) {
              if (gui_) {
                gui_->config_dialog_hide();
                gui_->devices_remove_active();
              }
              if (!get_in_gui_mode()) cli_exit(0);
            } else if (reply.failed()) {
              if (gui_) gui_->config_dialog_show();
              cli_fail();
            }
          });
}
