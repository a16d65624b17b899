/*
 * Pins down which messages the parser accepts, and that one bad entry does not spoil a queue
 * reply. The first test runs a table of single messages, and the second feeds one array that mixes
 * good and malformed entries.
 */
#include "tools/sim/sim_messages.h"

#include <gtest/gtest.h>

namespace {

using Kind = SimMessage::Kind;

// The accepted rows include the upper limit, 604800 seconds, and the refused rows start one second
// above it. Member order is varied too, since "value" may come before "set".
TEST(SimMessages, ParsesWhatTheFirmwareKnowsAndRefusesTheRest) {
  struct Case {
    const char* text;
    Kind kind;
    const char* interval;
    int seconds;
    int firmware;
  } cases[] = {
      {R"({"set":"update_interval","value":5})", Kind::kSetInterval, "update_interval", 5, 0},
      {R"({"value":60,"set":"measure_interval"})", Kind::kSetInterval, "measure_interval", 60, 0},
      {R"({"set":"rescan_interval","value":604800})", Kind::kSetInterval, "rescan_interval", 604800,
       0},
      {R"({"cmd":"save"})", Kind::kSave, "", 0, 0},
      {R"({"set":"identify","value":10})", Kind::kIdentify, "", 10, 0},
      {R"({"set":"ota","value":"12.bin"})", Kind::kOta, "", 0, 12},
      // Values a device cannot take: zero, negative, fractional, too long, text, missing.
      {R"({"set":"update_interval","value":0})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"update_interval","value":-5})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"update_interval","value":2.5})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"update_interval","value":604801})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"update_interval","value":"5"})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"update_interval"})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"ota","value":"../x.bin"})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"ota","value":"12.img"})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"ota","value":".bin"})", Kind::kUnknown, "", 0, 0},
      {R"({"cmd":"reboot"})", Kind::kUnknown, "", 0, 0},
      {R"({"set":"wifi_ssid","value":"x"})", Kind::kUnknown, "", 0, 0},
      {R"("save")", Kind::kUnknown, "", 0, 0},
      {R"([{"cmd":"save"}])", Kind::kUnknown, "", 0, 0},
      {"not json", Kind::kUnknown, "", 0, 0},
  };
  for (const Case& c : cases) {
    SimMessage m = sim_message_parse(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.text;
    // For refused messages only the kind is compared. A wrong kind has already been reported
    // above, so its other fields are not checked as well.
    if (m.kind == c.kind && c.kind != Kind::kUnknown) {
      EXPECT_EQ(m.interval, c.interval) << c.text;
      EXPECT_EQ(m.seconds, c.seconds) << c.text;
      EXPECT_EQ(m.firmware, c.firmware) << c.text;
    }
  }
}

TEST(SimMessages, ReadsTheQueueReplyAndSkipsMalformedEntries) {
  // Of the six entries, two survive: ids 3 and 12. The others have a text id, no id, a bare number
  // in place of an object, and a message that is an object instead of a string.
  std::vector<SimQueued> queued = sim_queued_from_reply(
      R"([{"id":3,"message":"{\"cmd\":\"save\"}"},{"id":"4","message":"x"},{"message":"y"},)"
      R"(7,{"id":9,"message":{"cmd":"save"}},{"message":"z","id":12}])");
  // Stops the test on a wrong count, because the lines below index both elements.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].id, 3);
  EXPECT_EQ(queued[0].text, R"({"cmd":"save"})");
  EXPECT_EQ(queued[1].id, 12);
  EXPECT_EQ(queued[1].text, "z");
  // An error object or an empty body reads as an empty queue.
  EXPECT_TRUE(sim_queued_from_reply(R"({"message":"Not found"})").empty());
  EXPECT_TRUE(sim_queued_from_reply("").empty());
}

}  // namespace
