/*
 * Pins down the exact text exchanged with the server about a device's configuration. The plain
 * tests call the formatting, reading and body-building functions directly and compare whole JSON
 * strings, so the order of members and the form of numbers count as well as the values. The
 * DeviceOpsTest cases run the asynchronous operations against a scripted HTTP fake: they connect,
 * register replies, start an operation and run the loop until its callback has stored a result.
 * The change test then compares the fake's request log with the requests it expects.
 */
#include "client/core/device_config.h"

#include <gtest/gtest.h>

#include "client/core/json_reader.h"
#include "client/core/testing/core_fixture.h"

namespace {

// The inputs of 11 and 13 characters sit on either side of the one length that is split into
// pairs. Letter case is kept, and a missing MAC stays missing instead of turning into an empty
// text.
TEST(DeviceConfig, FormatMac) {
  struct Case {
    std::optional<std::string> in, out;
  } cases[] = {
      {"0123456789ab", "01:23:45:67:89:ab"},
      {"0123456789AB", "01:23:45:67:89:AB"},
      {"01:23:45:67:89:AB", "01:23:45:67:89:AB"},
      {"0123456789a", "0123456789a"},
      {"0123456789abc", "0123456789abc"},
      {"", ""},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(format_mac(c.in), c.out) << c.in.value_or("none");
}

TEST(DeviceConfig, FirmwareText) {
  struct Case {
    std::optional<int> firmware;
    // Two decimal digits each go to minor and patch: 991299 is 99 * 10000 + 12 * 100 + 99. Number
    // 0 is a real firmware, "0.0.0", and differs from having none.
    const char* text;
  } cases[] = {
      {10203, "1.2.3"}, {20000, "2.0.0"}, {0, "0.0.0"}, {991299, "99.12.99"}, {std::nullopt, ""}};
  for (const Case& c : cases) EXPECT_EQ(tervolan_firmware_text(c.firmware), c.text);
}

TEST(DeviceConfig, ReadsReplyWithDefaults) {
  JsonNodePtr root = tervolan_json_parse(
      R"({"id":3,"mac":"0123456789ab","name":null,"description":"hall","update_interval":60,)"
      R"("measure_interval":null,"pressure_min":95000,"email_alerts":true,"remind_interval":600})");
  ASSERT_TRUE(root);
  TervolanDeviceConfig c = tervolan_device_config_read(json_node_get_object(root.get()));
  EXPECT_EQ(c.id, 3);
  EXPECT_EQ(c.mac, "0123456789ab");
  EXPECT_EQ(c.name, "");
  // The empty name alone can't tell a null member from a name the server holds as "", so the flag
  // is checked too.
  EXPECT_FALSE(c.has_name);
  EXPECT_EQ(c.description, "hall");
  EXPECT_TRUE(c.has_description);
  EXPECT_EQ(c.update_interval, 60);
  // A null member and an absent one both end at -1, the value that tervolan_config_messages skips;
  // 0 would be a real interval.
  EXPECT_EQ(c.measure_interval, -1);
  EXPECT_EQ(c.rescan_interval, -1);
  EXPECT_FALSE(c.firmware);
  EXPECT_EQ(tervolan_firmware_text(c.firmware), "");
  EXPECT_EQ(c.thresholds.pressure_min, 95000);
  EXPECT_TRUE(c.thresholds.email_alerts);
  EXPECT_EQ(c.thresholds.remind_interval, 600);

  // An error reply parses as an object but has no "id". The default 0 is what lets fetch() report
  // nothing for it.
  root = tervolan_json_parse(R"({"message":"Device not found"})");
  EXPECT_EQ(tervolan_device_config_read(json_node_get_object(root.get())).id, 0);
}

TEST(DeviceConfig, PatchBody) {
  EXPECT_EQ(tervolan_device_patch_body(3, "Kitchen", "by the \"window\"", nullptr),
            R"({"id":3,"name":"Kitchen","description":"by the \"window\""})");
  // An unset name is left out, so that the server keeps it unset.
  EXPECT_EQ(tervolan_device_patch_body(3, std::nullopt, "", nullptr),
            R"({"id":3,"description":""})");
  // Five fields are set here, yet the body below carries all nine: once thresholds are given, the
  // untouched ones go out as 0.0.
  TervolanThresholdSettings t;
  t.temperature_min = -5.5;
  t.temperature_max = 30;
  t.pressure_min = 95000;
  t.email_alerts = true;
  t.remind_interval = 3600;
  // An empty name is sent as a member, unlike the unset one above. The limits are written as
  // doubles (30 becomes 30.0), the reminder interval as an integer.
  EXPECT_EQ(tervolan_device_patch_body(4, "", "", &t),
            R"({"id":4,"name":"","description":"","temperature_min":-5.5,"temperature_max":30.0,)"
            R"("pressure_min":95000.0,"pressure_max":0.0,"humidity_min":0.0,"humidity_max":0.0,)"
            R"("battery_min":0.0,"email_alerts":true,"remind_interval":3600})");
}

TEST(DeviceConfig, MessageBodies) {
  // Nothing to change still gives a valid body with an empty array.
  EXPECT_EQ(tervolan_device_messages_body(3, tervolan_config_messages(-1, -1, -1, false)),
            R"({"device":3,"messages":[]})");
  EXPECT_EQ(tervolan_device_messages_body(3, tervolan_config_messages(60, -1, -1, true)),
            R"({"device":3,"messages":[{"set":"update_interval","value":60},{"cmd":"save"}]})");
  // Only negative intervals are skipped, so 0 is sent. Without the permanent flag no "save"
  // follows.
  EXPECT_EQ(tervolan_device_messages_body(5, tervolan_config_messages(1, 0, 2, false)),
            R"({"device":5,"messages":[{"set":"update_interval","value":1},)"
            R"({"set":"measure_interval","value":0},{"set":"rescan_interval","value":2}]})");
  // The upgrade value is a text and the identify value a number, which is why a message has a
  // field for each.
  EXPECT_EQ(tervolan_device_messages_body(5, {tervolan_ota_message(10300)}),
            R"({"device":5,"messages":[{"set":"ota","value":"10300.bin"}]})");
  EXPECT_EQ(tervolan_device_messages_body(5, {tervolan_identify_message(30)}),
            R"({"device":5,"messages":[{"set":"identify","value":30}]})");
}

using DeviceOpsTest = CoreTest;

TEST_F(DeviceOpsTest, ChangeSendsPropertiesThenMessagesAndThresholdsOnlyFromApiThree) {
  TervolanThresholdSettings limits;
  limits.temperature_max = 30.5;
  limits.pressure_min = 95000;
  struct Case {
    int api;
    TervolanHttpFake::Script patch;
    // An empty string means that a request is expected in this place but its text is not compared.
    std::vector<std::string> sent;
    bool ok;
  } cases[] = {
      {3,
       {200, ""},
       {R"(PATCH /api/devices {"id":3,"name":"Kitchen","temperature_min":0.0,"temperature_max":30.5,)"
        R"("pressure_min":95000.0,"pressure_max":0.0,"humidity_min":0.0,"humidity_max":0.0,)"
        R"("battery_min":0.0,"email_alerts":false,"remind_interval":0})",
        R"(POST /api/messages {"device":3,"messages":[{"set":"update_interval","value":60},)"
        R"({"cmd":"save"}]})"},
       true},
      {2,
       {200, ""},
       {R"(PATCH /api/devices {"id":3,"name":"Kitchen"})",
        R"(POST /api/messages {"device":3,"messages":[{"set":"update_interval","value":60},)"
        R"({"cmd":"save"}]})"},
       true},
      // A refused PATCH still queues the messages, but the change did not succeed.
      {3, {404, R"({"message":"Device not found"})"}, {"", ""}, false},
      // Without any reply the messages are not sent.
      {3, {0, ""}, {""}, false},
  };
  for (const Case& c : cases) {
    connect(c.api);
    http->on("PATCH /api/devices", c.patch);
    http->on("POST /api/messages", "");
    // The cases share one fixture and its growing request log. The mark is taken after connect(),
    // so neither earlier cases nor connecting itself count as sent by this change.
    size_t before = http->requests().size();
    std::optional<TervolanChangeOutcome> outcome;
    // The unset description and the two -1 intervals must leave no trace in the expected requests.
    app->device_ops().change(3, "Kitchen", std::nullopt, 60, -1, -1, true, &limits,
                             [&](const TervolanChangeOutcome& o) { outcome = o; });
    ASSERT_TRUE(run_until([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->ok(), c.ok) << c.api << " " << c.patch.status;
    std::vector<std::string> all = http->sent();
    std::vector<std::string> sent(all.begin() + before, all.end());
    // This has to be an ASSERT, because the loop below uses the same index for both vectors.
    ASSERT_EQ(sent.size(), c.sent.size()) << testing::PrintToString(sent);
    for (size_t i = 0; i < sent.size(); ++i)
      if (!c.sent[i].empty()) EXPECT_EQ(sent[i], c.sent[i]);
  }
}

TEST_F(DeviceOpsTest, FetchIgnoresAReplyWithoutAnId) {
  connect();
  http->on("GET /api/devices?device=3", R"({"id":3,"mac":"0123456789ab","firmware":10203})");
  // Here "id" is present but not positive, which must count as no device just as a missing one
  // does.
  http->on("GET /api/devices?device=4", TervolanHttpFake::Script{200, R"({"id":0})"});
  for (int id : {3, 4}) {
    // An empty config means both "no reply yet" and "no such device", so the wait needs a flag of
    // its own.
    bool done = false;
    std::optional<TervolanDeviceConfig> config;
    app->device_ops().fetch(
        id, [&](const TervolanResult&, const std::optional<TervolanDeviceConfig>& c) {
          config = c;
          done = true;
        });
    ASSERT_TRUE(run_until([&] { return done; }));
    EXPECT_EQ(config.has_value(), id == 3);
  }
}

}  // namespace
