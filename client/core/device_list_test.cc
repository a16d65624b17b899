#include "client/core/device_list.h"

#include <gtest/gtest.h>

#include "client/core/json_reader.h"

namespace {

JsonObject* object_of(const JsonNodePtr& node) {
  return json_node_get_object(node.get());
}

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

  for (const char* json :
       {R"({"meta":{"timestamp":1000},"data":[]})",
        R"({"meta":{"timestamp":1000},"data":[{"age":1,"T":1},{"age":2,"T":2}]})",
        R"({"meta":{"timestamp":1000},"data":[5]})"}) {
    JsonNodePtr node = tervolan_json_parse(json);
    TervolanCurrentData d = tervolan_current_data_read(object_of(node));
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

}  // namespace
