// The simulated firmware's reading of serial lines: which lines change which setting, which are
// refused without changing anything, and where a connected sensor may post.
#include "tools/sim/sim_serial_protocol.h"

#include <gtest/gtest.h>

namespace {

TEST(SimSerialProtocol, RefusedLinesChangeNothing) {
  // The entries fail at different stages: parsing, the shape of the object, an unknown name, then
  // a value its setting refuses. "65536" is one above the highest port, and "80x" starts with a
  // valid number but has text left over.
  const char* lines[] = {
      "not json",
      "[1,2]",
      R"({"foo":"bar"})",
      R"({"set":"wifi_ssid"})",
      R"({"set":"nonsense","value":"x"})",
      R"({"cmd":"selfdestruct"})",
      R"({"set":"server_ip","value":"example.org"})",
      R"({"set":"server_port","value":"0"})",
      R"({"set":"server_port","value":"80x"})",
      R"({"set":"server_port","value":"65536"})",
      R"({"set":"b64_auth","value":"bm9jb2xvbg=="})",  // "nocolon"
      R"({"set":"b64_auth","value":"%%%%"})",
  };
  for (const char* line : lines) {
    SimSerialSettings working, saved;
    // A non-empty value makes `working` differ from a default object, so a refusal that cleared
    // the settings would fail the comparison below.
    working.wifi_ssid = "kept";
    SimSerialSettings before = working;
    SimSerialReply reply = sim_serial_handle(line, working, saved);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(reply.text.rfind("error: ", 0), 0u) << line << " -> " << reply.text;
    EXPECT_EQ(reply.text.substr(reply.text.size() - 2), "\r\n") << line;
    EXPECT_EQ(reply.action, SimSerialAction::kNone) << line;
    EXPECT_TRUE(working == before) << line;
    EXPECT_TRUE(saved == SimSerialSettings{}) << line;
  }
}

TEST(SimSerialProtocol, SetupLinesAreKeptAndSavedOnlyOnSave) {
  // This pair is carried through the whole test, so the order of the steps matters: each check
  // relies on what earlier lines stored.
  SimSerialSettings working, saved;
  const char* setup[] = {
      R"({"set":"wifi_ssid","value":"my \"home\" \\ net"})",
      R"({"set":"wifi_pass","value":"pässword"})",
      R"({"set":"b64_auth","value":"YWxpY2U6c2VjcmV0"})",
      R"({"set":"server_port","value":"8080"})",
      R"({"set":"server_ip","value":"127.0.0.1"})",
  };
  for (const char* line : setup)
    EXPECT_EQ(sim_serial_handle(line, working, saved).text.rfind("ok: ", 0), 0u) << line;
  // The raw string passes the backslashes on to the JSON parser, so the stored name has the
  // escapes resolved.
  EXPECT_EQ(working.wifi_ssid, "my \"home\" \\ net");
  EXPECT_EQ(working.wifi_pass, "pässword");
  EXPECT_EQ(working.server_port, "8080");
  // Setting values must leave the saved copy untouched until "save" is handled.
  EXPECT_TRUE(saved == SimSerialSettings{});
  // Neither the password nor the credentials show in a reply.
  EXPECT_EQ(sim_serial_handle(setup[1], working, saved).text,
            "ok: wifi_pass set (8 characters)\r\n");
  EXPECT_EQ(sim_serial_handle(setup[2], working, saved).text,
            "ok: b64_auth set for user \"alice\"\r\n");
  // The description decodes the credentials to show the user, so this checks that the password
  // half stays out of it.
  EXPECT_EQ(sim_serial_describe(working).find("secret"), std::string::npos);
  EXPECT_EQ(sim_serial_describe(working).find("pässword"), std::string::npos);

  // A line break inside a name cannot end the reply early.
  SimSerialSettings scratch;
  // The parser turns the escapes into a real CR and LF, and each becomes one '?'. A separate
  // `scratch` keeps the name in `working` as it was for the later checks.
  EXPECT_EQ(sim_serial_handle(R"({"set":"wifi_ssid","value":"a\r\nb"})", scratch, saved).text,
            "ok: wifi_ssid \"a??b\"\r\n");
  // Only the reply is cleaned; the setting keeps the exact bytes it was given.
  EXPECT_EQ(scratch.wifi_ssid, "a\r\nb");

  EXPECT_EQ(sim_serial_handle(R"({"cmd":"save"})", working, saved).text,
            "ok: configuration saved\r\n");
  // Must come before the port changes below, after which `working` holds 9090 and `saved` still
  // 8080.
  EXPECT_TRUE(saved == working);
  // An integer port, as the message queue sends it, reads the same.
  EXPECT_EQ(sim_serial_handle(R"({"set":"server_port","value":9090})", working, saved).text,
            "ok: server_port 9090\r\n");
  EXPECT_EQ(sim_serial_handle(R"({"cmd":"connect"})", working, saved).action,
            SimSerialAction::kConnect);
  EXPECT_EQ(sim_serial_handle(R"({"cmd":"reboot"})", working, saved).action,
            SimSerialAction::kReboot);
  // Comes last because it empties both copies, which until here still hold values, so the two
  // checks below prove that it cleared them.
  EXPECT_EQ(sim_serial_handle(R"({"cmd":"reset"})", working, saved).action,
            SimSerialAction::kReset);
  EXPECT_TRUE(saved == SimSerialSettings{});
  EXPECT_TRUE(working == SimSerialSettings{});
}

TEST(SimSerialProtocol, PostsOnlyToLoopbackWithCompleteSettings) {
  struct Case {
    const char* ip;
    const char* auth;
    const char* ssid;
    const char* url;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1", "YWxpY2U6c2VjcmV0", "net", "http://127.0.0.1:8080"},
      {"127.5.6.7", "YWxpY2U6c2VjcmV0", "net", "http://127.5.6.7:8080"},
      {"::1", "YWxpY2U6c2VjcmV0", "net", "http://[::1]:8080"},
      {"192.168.1.20", "YWxpY2U6c2VjcmV0", "net", nullptr},
      {"10.0.0.1", "YWxpY2U6c2VjcmV0", "net", nullptr},
      {"::ffff:192.168.1.20", "YWxpY2U6c2VjcmV0", "net", nullptr},
      {"0.0.0.0", "YWxpY2U6c2VjcmV0", "net", nullptr},
      {"127.0.0.1", "", "net", nullptr},
      {"127.0.0.1", "YWxpY2U6c2VjcmV0", "", nullptr},
  };
  for (const Case& c : cases) {
    // Filled by position in the order the struct declares its fields; all are strings, so a
    // swapped pair would still compile.
    SimSerialSettings settings{c.ssid, "pw", c.auth, c.ip, "8080"};
    SimSerialTarget target;
    std::string why;
    bool ok = sim_serial_target(settings, target, why);
    EXPECT_EQ(ok, c.url != nullptr) << c.ip << " " << why;
    // The target is read only after success, since a refusal can leave it partly filled.
    if (ok) {
      EXPECT_EQ(target.base_url, c.url);
      EXPECT_EQ(target.user, "alice");
      EXPECT_EQ(target.password, "secret");
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
  SimSerialTarget target;
  std::string why;
  // The table already covers refusing this address; this call is made for the wording, which must
  // name the address and give loopback as the reason.
  sim_serial_target({"net", "pw", "YWxpY2U6c2VjcmV0", "192.168.1.20", "8080"}, target, why);
  EXPECT_NE(why.find("refusing to post to 192.168.1.20"), std::string::npos) << why;
  EXPECT_NE(why.find("loopback"), std::string::npos) << why;
}

}  // namespace
