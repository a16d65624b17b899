/*
 * Checks how device list entries and current readings are read, and how the kept list, the
 * selection and the periodic timer work together. The plain tests feed JSON texts straight to the
 * read functions. The DevicesTest cases script the server's replies, act through the app and run
 * the loop until the recording listener has heard enough. Their steps build on each other: later
 * counts depend on the events, requests and newest measurement time left by earlier steps.
 */
#include "client/core/device_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/core/json_reader.h"
#include "client/core/testing/core_fixture.h"
#include "client/serial/testing/pty_pair.h"

namespace {

// The object belongs to the node, so the caller has to keep the node in a variable while using it.
JsonObject* object_of(const JsonNodePtr& node) {
  return json_node_get_object(node.get());
}

// A null name falls back to the MAC, while an empty one is shown as it is. The MAC "short" does
// not have 12 characters and stays unchanged, and its missing battery reads as 0.
TEST(DeviceList, EntryNamesAndBattery) {
  struct Case {
    const char* json;
    const char* display;
    double battery;
  } cases[] = {
      {R"({"id":1,"mac":"0123456789AB","name":null,"battery":104.5})", "01:23:45:67:89:AB", 100},
      {R"({"id":2,"mac":"0123456789AB","name":"","battery":87.25})", "", 87.25},
      {R"({"id":3,"mac":"0123456789AB","name":"Hall","battery":99.999})", "Hall", 99.999},
      {R"({"id":4,"mac":"short"})", "short", 0},
  };
  for (const Case& c : cases) {
    JsonNodePtr node = tervolan_json_parse(c.json);
    TervolanDeviceEntry entry = tervolan_device_entry_read(object_of(node));
    EXPECT_EQ(entry.display_name(), c.display) << c.json;
    EXPECT_EQ(entry.battery, c.battery) << c.json;
  }
  JsonNodePtr node = tervolan_json_parse(
      R"({"id":7,"mac":"a","timestamp":1700000000,"data_alert":false,"power_alert":true})");
  TervolanDeviceEntry entry = tervolan_device_entry_read(object_of(node));
  EXPECT_EQ(entry.id, 7);
  EXPECT_EQ(entry.timestamp, 1700000000);
  EXPECT_TRUE(entry.power_alert);
}

TEST(DeviceList, CurrentReadingsNeedExactlyOneRecord) {
  JsonNodePtr one = tervolan_json_parse(
      R"({"meta":{"device":1,"timestamp":1000},"data":[{"age":30,"T":21.5,"P":101325,"H":45}]})");
  TervolanCurrentData data = tervolan_current_data_read(object_of(one));
  EXPECT_EQ(data.meta_timestamp, 1000);
  EXPECT_EQ(data.age, 30);
  EXPECT_EQ(data.temperature, 21.5);
  EXPECT_EQ(data.pressure, 101325);
  EXPECT_EQ(data.humidity, 45);

  // No record, two records and one element that is not an object: each must leave the reading at
  // zero instead of picking something.
  for (const char* json :
       {R"({"meta":{"timestamp":1000},"data":[]})",
        R"({"meta":{"timestamp":1000},"data":[{"age":1,"T":1},{"age":2,"T":2}]})",
        R"({"meta":{"timestamp":1000},"data":[5]})"}) {
    JsonNodePtr node = tervolan_json_parse(json);
    TervolanCurrentData d = tervolan_current_data_read(object_of(node));
    // The time comes from "meta", so it is read even though no record could be used.
    EXPECT_EQ(d.meta_timestamp, 1000) << json;
    EXPECT_EQ(d.age, 0) << json;
    EXPECT_EQ(d.temperature, 0) << json;
  }

  JsonNodePtr battery =
      tervolan_json_parse(R"({"meta":{},"data":[{"age":5,"V":3700,"p":80.5,"A":true}]})");
  TervolanCurrentBattery b = tervolan_current_battery_read(object_of(battery));
  EXPECT_EQ(b.age, 5);
  EXPECT_EQ(b.voltage, 3700);
  EXPECT_EQ(b.level, 80.5);
  EXPECT_TRUE(b.alert);
  JsonNodePtr none = tervolan_json_parse(R"({"data":[]})");
  EXPECT_FALSE(tervolan_current_battery_read(object_of(none)).alert);
}

using DevicesTest = CoreTest;

TEST_F(DevicesTest, ListSelectsTheLastRememberedNameAndSelectionPollsAndPlots) {
  connect();
  // Has to be set before the list is asked for, since the name is read at that moment.
  g_settings_set_string(app->settings(), "device-name", "Kitchen");
  http->on("GET /api/devices",
           R"([{"id":1,"mac":"0123456789ab","name":"Kitchen"},{"id":2,"mac":"aabbccddeeff"},)"
           R"({"id":3,"mac":"112233445566","name":"Kitchen"},"junk"])");
  std::optional<TervolanDeviceList> got;
  app->update_devices([&](const TervolanResult&, const TervolanDeviceList& l) { got = l; });
  ASSERT_TRUE(run_until([&] { return got.has_value(); }));
  // Ids 1 and 3 both match "Kitchen" and the last one wins. The "junk" element is skipped, which
  // leaves three of the four elements.
  EXPECT_EQ(got->selected, 3);
  ASSERT_EQ(listener.devices.size(), 3u);
  EXPECT_EQ(listener.devices[1].display_name(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(listener.selected, 3);

  // Selecting a device remembers its name and fetches its readings and History.
  http->on("GET /api/data?device=2",
           R"({"meta":{"timestamp":1700000100},"data":[{"age":40,"T":21.5,"P":101325,"H":40}]})");
  http->on("GET /api/power?device=2",
           R"({"meta":{},"data":[{"age":5,"V":3700,"p":80,"A":false}]})");
  http->on("GET /api/data?device=2&maxage=3600",
           R"({"meta":{"timestamp":1700000100},"data":[{"age":40,"T":21.5,"P":101325,"H":40}]})");
  app->devices().select(2);
  // The name is written within select() itself, so no wait is needed. This device has no name, and
  // its MAC in colon form is remembered instead.
  EXPECT_EQ(text_setting("device-name"), "aa:bb:cc:dd:ee:ff");
  auto count = [&](const std::string& e) {
    return std::count(listener.events.begin(), listener.events.end(), e);
  };
  // One History for the selection, one more because the first reading was newer than any seen.
  ASSERT_TRUE(run_until([&] { return count("history 2") == 2 && count("battery 2") == 1; }));
  EXPECT_DOUBLE_EQ(listener.temperature, 21.5);
  // The meta time 1700000100 less the record's age of 40.
  EXPECT_EQ(app->devices().last_data_timestamp(), 1700000060);
  EXPECT_EQ(listener.history.temperature, std::vector<double>{21.5});

  // The timer's polls fetch the History again only when a newer measurement arrived.
  listener.events.clear();
  app->on_timeout();
  // One poll asks for the measurement and the battery record, hence two events.
  ASSERT_TRUE(run_until([&] { return listener.events.size() >= 2; }));
  // The condition is never true, so this just runs the loop for a while. A History request made by
  // mistake gets the time to show up before the count is checked.
  run_until([] { return false; }, 0.2);
  EXPECT_EQ(count("history 2"), 0);
  // 1700000200 - 40 gives 1700000160, later than the 1700000060 seen so far.
  http->on("GET /api/data?device=2",
           R"({"meta":{"timestamp":1700000200},"data":[{"age":40,"T":22,"P":101325,"H":40}]})");
  app->on_timeout();
  ASSERT_TRUE(run_until([&] { return count("history 2") == 1; }));
  // The History request leaves only once the measurement has been read, after both requests of the
  // poll, so it is the last one.
  EXPECT_EQ(http->sent().back(), "GET /api/data?device=2&maxage=3600");

  // A span change fetches the History over the new span.
  http->on("GET /api/data?device=2&maxage=86400", R"({"meta":{"timestamp":1},"data":[]})");
  app->devices().set_history_span(86400);
  // The events were cleared before the polls: one History came from the newer measurement, the
  // second comes from the span. An empty "data" still counts as a History.
  ASSERT_TRUE(run_until([&] { return count("history 2") == 2; }));
  EXPECT_EQ(http->sent().back(), "GET /api/data?device=2&maxage=86400");

  // Local changes follow renames and deletions.
  app->devices().renamed(1, "Cellar");
  // Renaming and removing work on the kept list and tell the listener at once, without a request,
  // so the results can be checked straight away.
  EXPECT_EQ(listener.devices[0].display_name(), "Cellar");
  app->devices().removed(2);
  EXPECT_EQ(listener.devices.size(), 2u);
  // Device 2 was the selected one, so deleting it also clears the selection.
  EXPECT_EQ(app->devices().selected(), 0);
}

TEST_F(DevicesTest, AcceptedServerFetchesTheListWhenFollowed) {
  // Called before connect(), so that accepting the server is what triggers the list request; the
  // test never asks for the list itself.
  app->follow_servers();
  http->on("GET /api/devices", R"([{"id":7,"mac":"0123456789ab"}])");
  connect();
  ASSERT_TRUE(run_until([&] { return listener.lists == 1; }));
  EXPECT_EQ(listener.devices.at(0).id, 7);
}

TEST_F(DevicesTest, AfterASensorWasToldToConnectTheTimerLooksForNewDevices) {
  connect();
  http->on("GET /api/devices", R"([{"id":7,"mac":"0123456789ab","timestamp":1}])");
  app->update_devices();
  ASSERT_TRUE(run_until([&] { return listener.lists == 1; }));
  // Counts the exact request text, so requests for readings or History do not add to it.
  auto list_requests = [&] {
    std::vector<std::string> sent = http->sent();
    return std::count(sent.begin(), sent.end(), "GET /api/devices");
  };

  // Before any sensor was set up, the timer leaves the list alone.
  app->on_timeout();
  run_until([] { return false; }, 0.2);
  // The single request is the one from update_devices() above.
  EXPECT_EQ(list_requests(), 1);

  // A pseudo-terminal pair plays the sensor: the app opens the slave side as if it were a USB
  // port. Sending "connect" successfully is what makes later timer runs ask for the list.
  TervolanPtyPair sensor;
  ASSERT_TRUE(sensor.ok());
  ASSERT_TRUE(app->open_usb(sensor.slave_name()));
  ASSERT_TRUE(app->sensor().send_cmd("connect"));
  // The same list again: fetched, but the selector is not rebuilt for it.
  http->on("GET /api/devices", R"([{"id":7,"mac":"0123456789ab","timestamp":2}])");
  app->on_timeout();
  // This shows only that the request went out. The extra run after it lets the reply be handled,
  // so that an unwanted listener call would be counted.
  ASSERT_TRUE(run_until([&] { return list_requests() == 2; }));
  run_until([] { return false; }, 0.2);
  // Only the timestamp differs from the first list, and that is not part of the comparison in
  // fetch().
  EXPECT_EQ(listener.lists, 1);
  // The new sensor posted: it shows up.
  http->on("GET /api/devices", R"([{"id":7,"mac":"0123456789ab"},{"id":8,"mac":"a0b1c2d3e4f5"}])");
  app->on_timeout();
  // Id 8 makes the list longer, so this time the listener is told.
  ASSERT_TRUE(run_until([&] { return listener.lists == 2; }));
  ASSERT_EQ(listener.devices.size(), 2u);
  EXPECT_EQ(listener.devices[1].display_name(), "a0:b1:c2:d3:e4:f5");
}

}  // namespace
