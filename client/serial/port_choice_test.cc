/*
 * Runs the USB port selection over fixed listings and checks both its answer and the names it logs
 * on the way. The table calls the choice directly with a vector of ports, while the last test goes
 * through a fake listing whose contents change between scans. In both, a log collector takes over
 * GLib's default handler for its lifetime, so it has to exist before the selection runs.
 */
#include "client/serial/port_choice.h"

#include <glib.h>
#include <gtest/gtest.h>

#include "client/serial/testing/fake_ports.h"

namespace {

// Collects the names the selection logs, without the source position.
class LoggedNames {
 public:
  // GLib keeps this raw pointer as user data, so the object must stay in place until the
  // destructor puts the previous handler back.
  LoggedNames() { previous_ = g_log_set_default_handler(&LoggedNames::handle, this); }
  ~LoggedNames() { g_log_set_default_handler(previous_, nullptr); }
  const std::vector<std::string>& names() const { return names_; }

 private:
  static void handle(const gchar*, GLogLevelFlags level, const gchar* message, gpointer self) {
    static const std::string kPrefix = "USB serial port name = ";
    std::string text = message;
    std::size_t at = text.find(kPrefix);
    // An unrelated message fails the test and leaves the handler here, so it never reaches the
    // list.
    ASSERT_NE(at, std::string::npos) << text;
    // The mask strips GLib's flag bits, such as the fatal flag, and leaves the level alone.
    EXPECT_EQ(level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_INFO) << text;
    std::string name = text.substr(at + kPrefix.size());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    static_cast<LoggedNames*>(self)->names_.push_back(name);
  }
  GLogFunc previous_;
  std::vector<std::string> names_;
};

// The description plays no part in the choice, which reads just the transport and the name.
TervolanPortInfo usb(const char* name) {
  return {name, TervolanTransport::kUsb, "adapter"};
}
TervolanPortInfo native(const char* name) {
  return {name, TervolanTransport::kNative, ""};
}

struct Case {
  const char* what;
  std::vector<TervolanPortInfo> ports;
  std::string stored;
  // Empty means the stored port is to be kept, not that the selection failed.
  std::optional<std::string> chosen;
  std::vector<std::string> logged;
};

TEST(PortChoice, Table) {
  // In the first row ttyS0 is skipped by transport, ttyUSB0 is logged and becomes the candidate,
  // then ttyUSB1 matches the stored name and the candidate is dropped.
  const Case cases[] = {
      {"stored port among several USB ports is kept; nothing logged after it",
       {native("/dev/ttyS0"), usb("/dev/ttyUSB0"), usb("/dev/ttyUSB1"), usb("/dev/ttyACM0")},
       "/dev/ttyUSB1",
       std::nullopt,
       {"/dev/ttyUSB0"}},
      {"stored port first: nothing logged",
       {usb("/dev/ttyUSB0"), usb("/dev/ttyUSB1")},
       "/dev/ttyUSB0",
       std::nullopt,
       {}},
      {"stored port absent: the last USB port wins, both logged",
       {usb("/dev/ttyUSB0"), native("/dev/ttyS0"), usb("/dev/ttyUSB1")},
       "/dev/ttyUSB7",
       "/dev/ttyUSB1",
       {"/dev/ttyUSB0", "/dev/ttyUSB1"}},
      {"stored name present but not USB does not count",
       {native("/dev/ttyS0"), usb("/dev/ttyUSB0")},
       "/dev/ttyS0",
       "/dev/ttyUSB0",
       {"/dev/ttyUSB0"}},
      {"nothing stored yet", {usb("/dev/ttyACM0")}, "", "/dev/ttyACM0", {"/dev/ttyACM0"}},
      {"no USB port: stored setting stays",
       {native("/dev/ttyS0"),
        {"/dev/rfcomm0", TervolanTransport::kBluetooth, ""},
        {"/dev/pts/3", TervolanTransport::kTerminal, ""}},
       "/dev/ttyUSB0",
       std::nullopt,
       {}},
      {"empty listing", {}, "/dev/ttyUSB0", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // A fresh collector for each row keeps names logged by earlier rows out of the comparison.
    LoggedNames log;
    EXPECT_EQ(tervolan_choose_usb_port(c.ports, c.stored), c.chosen) << c.what;
    EXPECT_EQ(log.names(), c.logged) << c.what;
  }
}

// Over a listing, as at start-up: an adapter plugged in later replaces a stored port that is gone.
TEST(PortChoice, ScanFollowsTheListing) {
  LoggedNames log;
  TervolanFakePorts ports({usb("/dev/ttyUSB0")});
  EXPECT_EQ(tervolan_scan_usb(ports, "/dev/ttyUSB0"), std::nullopt);
  ports.set_ports({usb("/dev/ttyACM0")});
  EXPECT_EQ(tervolan_scan_usb(ports, "/dev/ttyUSB0"), "/dev/ttyACM0");
  ports.set_ports({});
  EXPECT_EQ(tervolan_scan_usb(ports, "/dev/ttyACM0"), std::nullopt);
  // One collector spans all three scans. The first meets the stored port before logging and the
  // third has no ports, so only the second adds a name.
  EXPECT_EQ(log.names(), std::vector<std::string>{"/dev/ttyACM0"});
}

}  // namespace
