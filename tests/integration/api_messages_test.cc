// The message queue's bounds through the real server: messages per request, messages waiting
// for one device, and a request's messages stored all together or not at all.
#include <string>

#include "tests/integration/api_fixture.h"

namespace {

// A POST /api/messages body with `count` one-byte messages for `device`.
std::string ones(const std::string& device, int count) {
  std::string list;
  list.reserve(static_cast<size_t>(count) * 2);
  for (int i = 0; i < count; ++i) list += i ? ",1" : "1";
  return R"({"device":)" + device + R"(,"messages":[)" + list + "]}";
}

class MessagesApiTest : public ApiTest {
 protected:
  // Adds `count` rows for `device` with the given status and attempts, as the queue leaves them.
  static void add_rows(const std::string& device, int count, int status = 0, int attempt = 0) {
    if (count == 0) return;
    api().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(count) +
               ") INSERT INTO device_msgs (device_id, message, status, attempt) SELECT " + device +
               ", i, " + std::to_string(status) + ", " + std::to_string(attempt) + " FROM n");
  }
};

TEST_F(MessagesApiTest, RequestsAndQueuesAreBounded) {
  const std::string too_many = "Too many messages: at most 100 in one request";
  auto full = [](int waiting) {
    return "The device's queue is full: " + std::to_string(waiting) +
           " messages wait for it, at most 1000 may";
  };
  struct Case {
    const char* what;
    int pending;  // messages already waiting
    int handled;  // acknowledged, and refused three times: neither waits any more
    int count;    // messages posted
    int status;
    std::string message;  // a part of the reply's message
  } cases[] = {
      {"at the bound of a request", 0, 0, 100, 200, ""},
      {"one past the bound of a request", 0, 0, 101, 400, too_many},
      {"5,000 messages", 0, 0, 5000, 400, too_many},
      // Refused before the body is turned into a tree: building one takes as long as storing.
      {"300,000 messages in 600 kB", 0, 0, 300000, 400, "more than 10000 values"},
      {"filling the queue", 900, 0, 100, 200, ""},
      {"one past a queue's bound", 901, 0, 100, 409, full(901)},
      {"a full queue", 1000, 0, 1, 409, full(1000)},
      {"handled messages leave room", 900, 600, 100, 200, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char mac[13];
    snprintf(mac, sizeof mac, "e1e1e1e1e1%02x", ++n);
    std::string device = api().add_device(mac);
    add_rows(device, c.pending);
    add_rows(device, c.handled / 2, 1, 0);
    add_rows(device, c.handled - c.handled / 2, 0, 3);
    HttpReply reply = api().send("POST", "/api/messages", ones(device, c.count));
    EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 200);
    if (c.message.empty()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_NE(json_at(reply.body, "message").find(c.message), std::string::npos) << reply.body;
    }
    int stored = c.pending + c.handled + (c.status == 200 ? c.count : 0);
    EXPECT_EQ(api().query("SELECT count(*) FROM device_msgs WHERE device_id = " + device),
              std::to_string(stored));
  }
  // A device that fetches and acknowledges its messages makes room for more.
  std::string device = api().add_device("e1e1e1e1e1f0");
  add_rows(device, 1000);
  EXPECT_EQ(api().send("POST", "/api/messages", ones(device, 1)).status, 409);
  std::string first =
      json_at(api().get("/api/messages?device=" + device + "&limit=1").body, "0/id");
  EXPECT_EQ(api().send("PUT", "/api/messages", R"({"id":)" + first + R"(,"ok":true})").status, 200);
  EXPECT_EQ(api().send("POST", "/api/messages", ones(device, 1)).status, 200);
}

// A message the database refuses (here a trigger, as a full disk or a broken file would) takes the
// request's other messages with it: the client is told, and sending again queues no copies.
TEST_F(MessagesApiTest, ARequestsMessagesAreStoredTogetherOrNotAtAll) {
  std::string device = api().add_device("e2e2e2e2e2e2");
  api().exec(
      "CREATE TRIGGER refuse_poison BEFORE INSERT ON device_msgs WHEN NEW.message = '\"poison\"' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned message'); END");
  HttpReply refused = api().send("POST", "/api/messages",
                                 R"({"device":)" + device + R"(,"messages":[1,2,"poison",4]})");
  api().exec("DROP TRIGGER refuse_poison");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json_at(refused.body, "message"), "\"poisoned message\"");
  EXPECT_EQ(api().get("/api/messages?device=" + device).body, "[]");
  EXPECT_NE(api().logged("SQL error 19: poisoned message"), "");

  HttpReply stored = api().send("POST", "/api/messages",
                                R"({"device":)" + device + R"(,"messages":[1,2,"poison",4]})");
  EXPECT_EQ(stored.status, 200) << stored.body;
  std::string queue = api().get("/api/messages?device=" + device).body;
  ASSERT_EQ(json_count(queue, ""), 4) << queue;
  EXPECT_EQ(json_at(queue, "2/message"), R"("\"poison\"")");
}

}  // namespace
