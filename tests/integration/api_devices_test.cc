// Devices and their message queue through the real server: the list, one device's
// configuration, self-reports and client updates, deletion, and message delivery.
#include <string>

#include "tests/integration/api_fixture.h"

namespace {

using DevicesApiTest = ApiTest;

// The exact body of the whole list is compared, so the test starts its own server; the shared one
// also holds the devices of other tests.
TEST_F(DevicesApiTest, ListShowsOnlyTheCallersDevices) {
  ApiServer fresh;
  ASSERT_TRUE(fresh.ready()) << fresh.err();
  EXPECT_EQ(fresh.get("/api/devices").body, "[]");
  fresh.exec(
      "INSERT INTO devices (id, user_id, mac, name, data_timestamp, power_timestamp, "
      "temperature, data_alert) VALUES (1, 1, 'aaaaaaaaaaaa', 'Kitchen', 100, 200, 21.5, 1), "
      "(2, 2, 'bbbbbbbbbbbb', 'Shed', 300, NULL, NULL, 0), (3, 1, 'cccccccccccc', NULL, NULL, 50, "
      "NULL, 0)");
  // The single timestamp is the later of data_timestamp and power_timestamp: 100 and 200 give 200
  // for device 1, and NULL and 50 give 50 for device 3. Readings that are NULL come out as 0,
  // while a NULL name or description stays null. Device 2 belongs to bob and must not appear.
  EXPECT_EQ(
      fresh.get("/api/devices").body,
      R"([{"id":1,"mac":"aaaaaaaaaaaa","name":"Kitchen","description":null,)"
      R"("timestamp":200,"T":21.5,"P":0,"H":0,"battery":0,"voltage":0,)"
      R"("data_alert":true,"power_alert":false},)"
      R"({"id":3,"mac":"cccccccccccc","name":null,"description":null,"timestamp":50,)"
      R"("T":0,"P":0,"H":0,"battery":0,"voltage":0,"data_alert":false,"power_alert":false}])");
  // The same rows seen by bob give only device 2. Its power_timestamp is NULL, so the data
  // timestamp 300 stands.
  std::string bob = fresh.get("/api/devices", "bob:builder").body;
  EXPECT_EQ(json_count(bob, ""), 1);
  EXPECT_EQ(json_at(bob, "0/timestamp"), "300");
}

TEST_F(DevicesApiTest, ConfigurationByIdOrMacForTheOwnerOnly) {
  std::string id = api().add_device("d1d1d1d1d1d1", 1, ", name, update_interval, firmware_version",
                                    ", 'Cellar', 60, 3");
  std::string foreign = api().add_device("d2d2d2d2d2d2", 2);
  HttpReply by_id = api().get("/api/devices?device=" + id);
  ASSERT_EQ(by_id.status, 200);
  // The value of temperature_min and everything from temperature_max on are copied from the reply
  // itself. The comparison therefore pins the members up to rescan_interval, their order and the
  // place of temperature_min, but not the later defaults. The two intervals that were not set show
  // as -1.
  EXPECT_EQ(by_id.body, "{\"id\":" + id +
                            R"(,"mac":"d1d1d1d1d1d1","firmware":3,"name":"Cellar",)"
                            R"("description":null,"update_interval":60,"measure_interval":-1,)"
                            R"("rescan_interval":-1,"temperature_min":)" +
                            json_at(by_id.body, "temperature_min") +
                            by_id.body.substr(by_id.body.find(",\"temperature_max\"")));
  EXPECT_EQ(json_at(by_id.body, "firmware_upgrade"), "<missing>");  // no catalogue
  EXPECT_EQ(api().get("/api/devices?mac=d1d1d1d1d1d1").body, by_id.body);

  struct Case {
    std::string target;
    std::string user;
  } missing[] = {
      {"/api/devices?device=999999", "alice:wonder"},
      {"/api/devices?device=0", "alice:wonder"},
      {"/api/devices?device=abc", "alice:wonder"},
      {"/api/devices?device=" + foreign, "alice:wonder"},
      {"/api/devices?mac=d2d2d2d2d2d2", "alice:wonder"},
      {"/api/devices?device=" + id, "bob:builder"},
      {"/api/devices?mac=d1d1d1d1d1d", "alice:wonder"},
  };
  // An unknown id, 0, text instead of a number, an 11-digit MAC and another user's device all get
  // the same reply, so a caller cannot learn from it that a foreign device exists.
  for (const Case& c : missing) {
    HttpReply reply = api().get(c.target, c.user);
    EXPECT_EQ(reply.status, 404) << c.target << " " << c.user;
    EXPECT_EQ(reply.body, R"({"message":"Device not found"})");
  }
  // The reply gives no reason, but the log does: 2 and 1 are the ids of bob and alice, who each
  // asked for a device of the other.
  EXPECT_NE(api().logged("user_id inconsistent: 2 != 1"), "");
}

TEST_F(DevicesApiTest, FirmwareUpgradeIsOfferedToOlderDevices) {
  // The catalogue rows are passed as setup SQL, so they are in the database before the server
  // starts. The INSERT names no columns and therefore depends on the firmware table of schema 5
  // having exactly three.
  ApiServer catalogue({"--verbose"}, 5,
                      "INSERT INTO firmware VALUES (4, 'fw4.bin', '" + std::string(32, 'a') +
                          "'), (5, 'fw5.bin', '" + std::string(32, 'b') + "')");
  ASSERT_TRUE(catalogue.ready()) << catalogue.err();
  catalogue.exec(
      "INSERT INTO devices (id, user_id, mac, firmware_version) VALUES (1, 1, 'aaaaaaaaaaaa', 3), "
      "(2, 1, 'bbbbbbbbbbbb', 5); INSERT INTO devices (id, user_id, mac) VALUES (3, 1, "
      "'cccccccccccc')");
  // A device at version 3 is offered 5, the highest version in the catalogue, and not 4, the next
  // one up. A device already at 5 gets no firmware_upgrade member at all, rather than a null or a
  // 0.
  EXPECT_EQ(json_at(catalogue.get("/api/devices?device=1").body, "firmware_upgrade"), "5");
  EXPECT_EQ(json_at(catalogue.get("/api/devices?device=2").body, "firmware_upgrade"), "<missing>");
  // Device 3 has never reported a version. It is shown as 0 and so counts as older than everything
  // in the catalogue.
  std::string unknown = catalogue.get("/api/devices?device=3").body;
  EXPECT_EQ(json_at(unknown, "firmware"), "0");
  EXPECT_EQ(json_at(unknown, "firmware_upgrade"), "5");
  // The member closes the object.
  std::string older = catalogue.get("/api/devices?device=1").body;
  // The expected ending is 21 characters long: 18 for the quoted name, then the colon, the digit
  // and the closing brace. A longer version number in the catalogue would need another offset.
  EXPECT_EQ(older.substr(older.size() - 21), R"("firmware_upgrade":5})");
}

// A body with a MAC and no id is a device reporting on itself. No row for this MAC is added
// beforehand, so the first report also has to create the device.
TEST_F(DevicesApiTest, SelfReportStoresIntervalsAndFirmware) {
  struct Case {
    std::string body;
    std::string row;  // update|measure|rescan|firmware after the report
  } cases[] = {
      {R"({"mac":"e1e1e1e1e1e1","update_interval":600,"measure_interval":60,)"
       R"("rescan_interval":3600,"firmware":7})",
       "600|60|3600|7"},
      {R"({"mac":"e1e1e1e1e1e1","update_interval":300,"firmware":0})", "300|-1|-1|7"},
      {R"({"mac":"e1e1e1e1e1e1"})", "-1|-1|-1|7"},
      {R"({"mac":"e1e1e1e1e1e1","firmware":8,"name":"ignored"})", "-1|-1|-1|8"},
  };
  // The reports run in order on one row, and each expected row depends on the reports before it.
  // An interval left out is reset to -1, as in the second report, which drops 60 and 3600. The
  // firmware is kept instead: a 0 or a missing member leaves 7 in place until 8 arrives.
  for (const Case& c : cases) {
    HttpReply reply = api().send("PATCH", "/api/devices", c.body);
    EXPECT_EQ(reply.status, 200) << c.body << reply.body;
    EXPECT_EQ(reply.body, "");
    // The name stays NULL to the end, although the last report carries one: a self-report cannot
    // name a device.
    EXPECT_EQ(api().query("SELECT update_interval, measure_interval, rescan_interval, "
                          "firmware_version, name FROM devices WHERE mac = 'e1e1e1e1e1e1'"),
              c.row + "|NULL")
        << c.body;
  }
  std::string config = api().get("/api/devices?mac=e1e1e1e1e1e1").body;
  EXPECT_EQ(json_at(config, "rescan_interval"), "-1");
  // A foreign MAC is refused without touching bob's device.
  api().add_device("e2e2e2e2e2e2", 2, ", update_interval", ", 10");
  // The request is made as alice, the default login, for a MAC that belongs to bob. The interval
  // must still be 10 afterwards, not 99.
  HttpReply foreign =
      api().send("PATCH", "/api/devices", R"({"mac":"e2e2e2e2e2e2","update_interval":99})");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, R"({"message":"DB error"})");
  EXPECT_EQ(api().query("SELECT update_interval FROM devices WHERE mac = 'e2e2e2e2e2e2'"), "10");
}

TEST_F(DevicesApiTest, ClientUpdateChangesOnlyTheMembersGiven) {
  std::string id = api().add_device("f1f1f1f1f1f1", 1,
                                    ", name, description, temperature_min, temperature_max, "
                                    "battery_min, email_alerts, remind_interval",
                                    ", 'Old', 'Attic', -5, 35, 15, 1, 7200");
  // All seven columns are read back after a case, so a change to a member that was not sent shows
  // up as well. The limits are stored as real numbers, which is why -5 reads as -5.0.
  const std::string columns =
      "SELECT name, description, temperature_min, temperature_max, battery_min, email_alerts, "
      "remind_interval FROM devices WHERE id = " +
      id;
  // An empty row means that the stored values are not compared for that case, and the reply "*"
  // accepts any error text as long as there is a message member.
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::string row;
  } cases[] = {
      {R"({"id":)" + id + R"(,"name":"Loft"})", 200, "", "Loft|Attic|-5.0|35.0|15.0|1|7200"},
      {R"({"id":)" + id + R"(,"temperature_max":40.5,"email_alerts":false})", 200, "",
       "Loft|Attic|-5.0|40.5|15.0|0|7200"},
      {R"({"id":)" + id + R"(,"description":"'); DELETE FROM devices; --"})", 200, "",
       "Loft|'); DELETE FROM devices; --|-5.0|40.5|15.0|0|7200"},
      {R"({"id":)" + id + R"(,"name":"Käse \"42\" ✓"})", 200, "",
       "Käse \"42\" ✓|'); DELETE FROM devices; --|-5.0|40.5|15.0|0|7200"},
      {R"({"id":)" + id + R"(,"battery_min":"low"})", 400,
       R"({"message":"Invalid value of member 'battery_min'"})",
       "Käse \"42\" ✓|'); DELETE FROM devices; --|-5.0|40.5|15.0|0|7200"},
      {R"({"id":0,"name":"x"})", 404, R"({"message":"An error"})", ""},
      {R"({"name":"x"})", 404, R"({"message":"An error"})", ""},
      {R"({"mac":"short","name":"x"})", 404, R"({"message":"An error"})", ""},
      {R"({"id":999999,"name":"x"})", 404, R"({"message":"Device not found"})", ""},
      {"[1]", 200, "", ""},
      {"{", 400, "*", ""},
  };
  // The cases build on each other: the name Loft from the first is still expected in the second
  // and third. The refused battery_min must leave the row exactly as the case before it did. The
  // SQL fragment in the description has to be stored as plain text; if it ran, the later reads
  // would find no row.
  for (const Case& c : cases) {
    HttpReply reply = api().send("PATCH", "/api/devices", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (c.reply == "*")
      EXPECT_NE(json_at(reply.body, "message"), "<missing>");
    else
      EXPECT_EQ(reply.body, c.reply) << c.body;
    if (!c.row.empty()) {
      EXPECT_EQ(api().query(columns), c.row) << c.body;
    }
  }
  // The stored texts come back verbatim.
  std::string config = api().get("/api/devices?device=" + id).body;
  // json_at gives a string with its JSON quotes, so the expected text includes them.
  EXPECT_EQ(json_at(config, "description"), R"("'); DELETE FROM devices; --")");
  // A device that was never named stays unnamed when something else changes.
  std::string unnamed = api().add_device("f2f2f2f2f2f2");
  EXPECT_EQ(
      api().send("PATCH", "/api/devices", R"({"id":)" + unnamed + R"(,"description":"d"})").status,
      200);
  // quote() turns NULL into the word NULL and puts real text in quotes, so a missing name differs
  // from an empty one. Without it, joining a NULL with || would make the whole result NULL.
  EXPECT_EQ(api().query("SELECT quote(name) || '|' || quote(description) FROM devices WHERE id = " +
                        unnamed),
            "NULL|'d'");
  // bob cannot rename alice's device.
  EXPECT_EQ(
      api()
          .send("PATCH", "/api/devices", R"({"id":)" + id + R"(,"name":"Mine"})", "bob:builder")
          .status,
      404);
  EXPECT_EQ(api().query("SELECT name FROM devices WHERE id = " + id), "Käse \"42\" ✓");
}

TEST_F(DevicesApiTest, DeleteTakesReadingsAndMessagesAlong) {
  std::string id = api().add_device("a9a9a9a9a9a9");
  std::string other = api().add_device("a8a8a8a8a8a8");
  // Both devices get one row in each of the three dependent tables, so the second shows that a
  // deletion does not reach beyond its own device.
  for (const std::string& d : {id, other})
    api().exec("INSERT INTO data (device_id, timestamp) VALUES (" + d +
               ", 1); "
               "INSERT INTO power (device_id) VALUES (" +
               d +
               "); "
               "INSERT INTO device_msgs (device_id, message) VALUES (" +
               d + ", '{}')");
  // Joins the three row counts into one text, in the order data, power, device_msgs: "111" means
  // that all are present, "000" that all are gone.
  auto rows = [&](const std::string& d) {
    return api().query("SELECT (SELECT count(*) FROM data WHERE device_id = " + d +
                       ") || (SELECT count(*) FROM power WHERE device_id = " + d +
                       ") || (SELECT count(*) FROM device_msgs WHERE device_id = " + d + ")");
  };
  // bob's attempt has to come before alice's deletion, while there is still something to lose.
  EXPECT_EQ(api().send("DELETE", "/api/devices?device=" + id, "", "bob:builder").status, 404);
  EXPECT_EQ(rows(id), "111");
  HttpReply deleted = api().send("DELETE", "/api/devices?device=" + id, "");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(rows(id), "000");
  EXPECT_EQ(rows(other), "111");
  // The first target repeats the deletion that has just succeeded, which now gets a 404 like an id
  // of 0 or a query that names no device.
  for (const std::string& target :
       {"/api/devices?device=" + id, std::string("/api/devices?device=0"),
        std::string("/api/devices?x=1")}) {
    HttpReply missing = api().send("DELETE", target, "");
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(missing.body, R"({"message":"Device not found"})");
  }
  EXPECT_EQ(api().send("DELETE", "/api/devices?mac=a8a8a8a8a8a8", "").status, 200);
  EXPECT_EQ(rows(other), "000");
  // With no query at all the message is "Not found", unlike the "Device not found" that the
  // unrelated parameter x=1 gets above.
  EXPECT_EQ(api().send("DELETE", "/api/devices", "").body, R"({"message":"Not found"})");
}

// The database starts at schema 1 and the rows go in once the server is ready. The counts cover
// whole tables without a device filter, which works because no other test writes to this server.
TEST_F(DevicesApiTest, DeleteInAnUpgradedDatabaseCascadesToo) {
  ApiServer upgraded({"--verbose"}, 1);
  ASSERT_TRUE(upgraded.ready()) << upgraded.err();
  upgraded.exec(
      "INSERT INTO devices (id, user_id, mac) VALUES (5, 1, 'aaaaaaaaaaaa'); "
      "INSERT INTO data (device_id, timestamp) VALUES (5, 1); "
      "INSERT INTO device_msgs (device_id, message) VALUES (5, '1')");
  EXPECT_EQ(upgraded.send("DELETE", "/api/devices?device=5", "").status, 200);
  EXPECT_EQ(upgraded.query("SELECT (SELECT count(*) FROM data) || (SELECT count(*) FROM "
                           "device_msgs) || (SELECT count(*) FROM devices)"),
            "000");
}

TEST_F(DevicesApiTest, MessagesAreQueuedDeliveredAndAcknowledged) {
  std::string id = api().add_device("b9b9b9b9b9b9");
  // Each array element becomes a message of its own, whatever its JSON type: two objects, a string
  // and a number make four.
  HttpReply post = api().send(
      "POST", "/api/messages",
      R"({"device":)" + id +
          R"(,"messages":[{"cmd": "restart"}, {"set": "update_interval", "value": 600}, "x\"y", 3]})");
  ASSERT_EQ(post.status, 200) << post.body;
  std::string all = api().get("/api/messages?device=" + id).body;
  ASSERT_EQ(json_count(all, ""), 4) << all;
  // A message is stored as compact JSON text, without the spaces that were sent, and delivered as
  // a JSON string. It is thus escaped once more: the string x"y is stored as "x\"y" and arrives
  // with both its quotes and its backslash escaped.
  EXPECT_EQ(json_at(all, "0/message"), R"("{\"cmd\":\"restart\"}")");
  EXPECT_EQ(json_at(all, "1/message"), R"("{\"set\":\"update_interval\",\"value\":600}")");
  EXPECT_EQ(json_at(all, "2/message"), R"("\"x\\\"y\"")");
  EXPECT_EQ(json_at(all, "3/message"), R"("3")");
  const std::string first = json_at(all, "0/id"), second = json_at(all, "1/id");
  EXPECT_LT(std::stoi(first), std::stoi(second));
  // The opening [{"id": has 7 characters and the comma is one more, hence 8 plus the length of the
  // id. This pins id as the first member.
  EXPECT_EQ(all.substr(0, 8 + first.size()), "[{\"id\":" + first + ",");

  struct LimitCase {
    const char* limit;
    int count;
  } limits[] = {{"&limit=1", 1}, {"&limit=3", 3}, {"&limit=0", 4}, {"&limit=-2", 4}, {"", 4}};
  // Only a positive limit cuts the list; 0, a negative number and no limit at all return the four
  // messages.
  for (const LimitCase& c : limits)
    EXPECT_EQ(json_count(api().get("/api/messages?device=" + id + c.limit).body, ""), c.count)
        << c.limit;
  // With a limit the oldest message comes first, so a device that fetches one at a time works
  // through the queue in order.
  EXPECT_EQ(json_at(api().get("/api/messages?device=" + id + "&limit=1").body, "0/id"), first);
  // Reading changes nothing; the MAC works as well as the id.
  EXPECT_EQ(api().get("/api/messages?mac=b9b9b9b9b9b9").body, all);

  // Acknowledged: never again. Refused: pending, until the third refusal.
  EXPECT_EQ(api().send("PUT", "/api/messages", R"({"id":)" + first + R"(,"ok":true})").status, 200);
  EXPECT_EQ(json_at(api().get("/api/messages?device=" + id).body, "0/id"), second);
  // After the first and second refusal the message still heads the queue. After the third it is
  // passed over and the next one takes its place.
  for (int refusal = 1; refusal <= 3; ++refusal) {
    EXPECT_EQ(api().send("PUT", "/api/messages", R"({"id":)" + second + R"(,"ok":false})").status,
              200);
    std::string pending = api().get("/api/messages?device=" + id).body;
    EXPECT_EQ(json_at(pending, "0/id") == second, refusal < 3) << refusal << pending;
  }
  // The message given up on is kept in the table: its status is still 0, and only the attempt
  // count of 3 holds it back.
  EXPECT_EQ(api().query("SELECT status, attempt FROM device_msgs WHERE id = " + second), "0|3");
  EXPECT_NE(api().logged("msg_id = " + first + " status = 1"), "");
  EXPECT_NE(api().logged("message = '{\"cmd\":\"restart\"}'"), "");
}

TEST_F(DevicesApiTest, MessageRequestsThatStoreNothing) {
  std::string id = api().add_device("c9c9c9c9c9c9");
  std::string foreign = api().add_device("c8c8c8c8c8c8", 2);
  // The count covers the whole table, because some cases name no device whose rows could be
  // counted.
  const std::string before = api().query("SELECT count(*) FROM device_msgs");
  struct Case {
    std::string method;
    std::string body;
    int status;
  } cases[] = {
      {"POST", R"({"messages":[1]})", 200},
      {"POST", R"({"device":0,"messages":[1]})", 200},
      {"POST", R"({"device":)" + id + "}", 200},
      {"POST", R"({"device":)" + id + R"(,"messages":[]})", 200},
      {"POST", "[1,2]", 200},
      {"POST", R"({"device":)" + id + R"(,"messages":{"a":1}})", 400},
      {"POST", R"({"device":"1","messages":[1]})", 400},
      {"POST", R"({"device":)" + foreign + R"(,"messages":[1]})", 404},
      {"POST", "nonsense", 400},
      {"PUT", R"({"ok":true})", 200},
      {"PUT", R"({"id":999999,"ok":true})", 200},
      {"PUT", R"({"id":1,"ok":"yes"})", 400},
      {"PUT", "nonsense", 400},
  };
  // Status 200 does not mean that something was stored: a missing or zero device, an empty or
  // absent list and a body that is an array are accepted without effect. Members of the wrong type
  // get 400, and another user's device gets 404.
  for (const Case& c : cases)
    EXPECT_EQ(api().send(c.method, "/api/messages", c.body).status, c.status)
        << c.method << " " << c.body;
  EXPECT_EQ(api().query("SELECT count(*) FROM device_msgs"), before);
  // Another user's queue reads as empty, by id or by MAC.
  api().exec("INSERT INTO device_msgs (device_id, message) VALUES (" + foreign + ", '1')");
  EXPECT_EQ(api().get("/api/messages?device=" + foreign).body, "[]");
  EXPECT_EQ(api().get("/api/messages?mac=c8c8c8c8c8c8").body, "[]");
  // The owner sees the one message, which proves that the empty lists above come from the
  // ownership check and not from an empty queue.
  EXPECT_EQ(json_count(api().get("/api/messages?device=" + foreign, "bob:builder").body, ""), 1);
  EXPECT_EQ(api().get("/api/messages").body, R"({"message":"Not found"})");
}

// A message queued for another user's device is answered exactly like a message id that does not
// exist: 200, and the message stays as it was.
TEST_F(DevicesApiTest, OnlyTheOwnerCanAnswerADevicesMessages) {
  std::string alices = api().add_device("c7c7c7c7c7c7");
  std::string bobs = api().add_device("c6c6c6c6c6c6", 2);
  api().exec("INSERT INTO device_msgs (device_id, message) VALUES (" + alices + ", '1'), (" +
             alices + ", '2'), (" + bobs + ", '3')");
  // Finds a message by its text, limited to the two devices here, because other tests leave
  // messages such as '1' or '3' on the shared server.
  auto id_of = [&](const char* message) {
    return api().query("SELECT id FROM device_msgs WHERE message = '" + std::string(message) +
                       "' AND device_id IN (" + alices + ", " + bobs + ")");
  };
  const std::string first = id_of("1"), second = id_of("2"), own = id_of("3");
  auto state = [&](const std::string& id) {
    return api().query("SELECT status || '|' || attempt FROM device_msgs WHERE id = " + id);
  };
  // The reply to an id that does not exist is taken from the server and serves as the model, so
  // the test holds whatever that reply says.
  const HttpReply missing =
      api().send("PUT", "/api/messages", R"({"id":999999,"ok":true})", "bob:builder");
  struct Case {
    std::string id;
    const char* ok;
  } foreign[] = {{first, "true"}, {second, "false"}, {second, "false"}, {second, "false"}};
  // bob refuses the second message three times, which from its owner would be enough to end its
  // delivery. Both states must stay "0|0".
  for (const Case& c : foreign) {
    HttpReply reply = api().send("PUT", "/api/messages",
                                 R"({"id":)" + c.id + R"(,"ok":)" + c.ok + "}", "bob:builder");
    EXPECT_EQ(reply.status, missing.status) << c.id;
    EXPECT_EQ(reply.body, missing.body) << c.id;
  }
  EXPECT_EQ(state(first), "0|0");
  EXPECT_EQ(state(second), "0|0");
  EXPECT_EQ(json_count(api().get("/api/messages?device=" + alices).body, ""), 2);
  // Each owner answers their own.
  EXPECT_EQ(api()
                .send("PUT", "/api/messages", R"({"id":)" + own + R"(,"ok":true})", "bob:builder")
                .status,
            200);
  // Accepting sets the status to 1 and leaves the attempt count alone; a refusal, as at the end of
  // this test, does the reverse and gives "0|1".
  EXPECT_EQ(state(own), "1|0");
  EXPECT_EQ(api().send("PUT", "/api/messages", R"({"id":)" + first + R"(,"ok":true})").status, 200);
  EXPECT_EQ(state(first), "1|0");
  EXPECT_EQ(api().send("PUT", "/api/messages", R"({"id":)" + second + R"(,"ok":false})").status,
            200);
  EXPECT_EQ(state(second), "0|1");
}

}  // namespace
