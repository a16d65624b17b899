// The application object in graphical mode, driven in-process against the real server through a
// recording stand-in for the main window.
#include "client/core/application.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "client/core/cli_options.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Records what the core asks of the window; its run() turns the loop until `done` holds.
class RecordingGui : public TervolanGuiPort {
 public:
  // run() calls this on each 10 ms tick, so a test can use it as a step function: it may start
  // requests, and returns true only once the scenario has finished. It must be set before run().
  std::function<bool()> done;
  std::vector<std::pair<std::string, std::string>> entries;
  std::optional<std::string> active;
  int dialog_shown = 0, config_hidden = 0, config_shown = 0, history_fetches = 0;
  std::vector<std::string> renamed;
  std::optional<TervolanDeviceConfig> filled;
  std::string tooltip;
  double temperature = 0, level = 0;

  // A timer evaluates `done` inside a private main loop and quits it when `done` holds or ten
  // seconds have passed. The result is 0 in both cases, so a scenario that never finishes shows up
  // in the expectations after the run, not in the exit status.
  int run(int, char**) override {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    struct Wait {
      RecordingGui* gui;
      GMainLoop* loop;
      gint64 deadline;
    } wait{this, loop, deadline};
    // The callback gets a pointer to `wait` on this stack frame. That holds because the loop
    // returns only after this same callback has quit it and removed the timer.
    g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Wait*>(data);
          if (!w->gui->done() && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
          g_main_loop_quit(w->loop);
          return G_SOURCE_REMOVE;
        },
        &wait);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
  }
  bool console_append(const std::string&) override { return false; }
  void update_current_data(int, double t, double, double) override { temperature = t; }
  void update_current_battery(int, double, double l) override { level = l; }
  // Clearing the list also drops the selection, so `active` is empty until devices_set_active() is
  // called again.
  void devices_clear() override { entries.clear(), active.reset(); }
  void devices_append(const std::string& id, const std::string& name) override {
    entries.emplace_back(id, name);
  }
  void devices_set_active(const std::string& id) override { active = id; }
  std::optional<std::string> devices_active_id() override { return active; }
  std::optional<std::string> devices_active_text() override {
    // The search goes by id because names may repeat. With nothing active the comparison is false
    // for every entry and the result is empty.
    for (const auto& [id, name] : entries)
      if (active == id) return name;
    return std::nullopt;
  }
  // Only the new name is recorded. `entries` keeps the old one, which is why the first test still
  // expects "Kitchen" for device 3 after renaming it to "Hall".
  void devices_rename_active(const std::string& name) override { renamed.push_back(name); }
  void devices_remove_active() override {}
  void devices_set_tooltip(const std::string& text) override { tooltip = text; }
  int history_span() override { return 3600; }
  void fetch_history(const std::string&, int) override { ++history_fetches; }
  void connection_dialog_show() override { ++dialog_shown; }
  void connection_dialog_fill(const std::string&, int, const std::string&,
                              const std::string&) override {}
  void scan_button_release() override {}
  void config_dialog_fill(const TervolanDeviceConfig& c, bool) override { filled = c; }
  void config_dialog_hide() override { ++config_hidden; }
  void config_dialog_show() override { ++config_shown; }
};

// Each test gets its own database and server process, while the configuration directory is shared.
// `gui` is a borrowed pointer, filled when the application calls the factory, so the tests check
// it before use.
class GraphicalCore : public testing::Test {
 protected:
  void SetUp() override {
    std::string db = dir.file("db");
    fixture_db_create(db, 5);
    // The account has to exist before the readings are posted, since those requests log in as
    // alice.
    ASSERT_EQ(run_program({bin_path("tervoland-admin"), "-d", db, "user", "add", "alice",
                           "--password-stdin"},
                          "secret\n")
                  .status,
              0);
    server.emplace(db);
    ASSERT_TRUE(server->ready());
    // The order of the posts matters: the tests expect these addresses as devices 1, 2 and 3.
    for (const char* mac : {"0123456789ab", "aabbccddeeff", "112233445566"})
      http_request(server->port(), "POST", "/api/data", "alice:secret",
                   std::string(R"({"mac":")") + mac + R"(","T":21.5,"P":101325,"H":40})");
    // Devices 1 and 3 share a name on purpose, so that the remembered name "Kitchen" is ambiguous.
    // Device 2 gets no name and is expected in the list under its MAC address.
    fixture_db_exec(db, "UPDATE devices SET name = 'Kitchen' WHERE id IN (1, 3)");
    fixture_db_exec(db, "UPDATE devices SET description = 'north wall' WHERE id = 3");
  }

  // GLib reads the configuration directory once per process, so every test shares one.
  static const TempDir& config_home() {
    static TempDir home;
    g_setenv("XDG_CONFIG_HOME", home.path().c_str(), TRUE);
    return home;
  }

  // Runs the application in graphical mode with `password` until `done` holds.
  void run(const std::string& password, std::function<bool()> done) {
    g_mkdir_with_parents(config_home().file("tervolan").c_str(), 0700);
    // The file is written afresh for each run because the port belongs to the server started for
    // this test. `device-name` is the remembered name that two devices carry.
    std::string text =
        "[tervolan]\nrest-addr='127.0.0.1'\nrest-port=" + std::to_string(server->port()) +
        "\nrest-user='alice'\nrest-pass='" + password + "'\ndevice-name='Kitchen'\n";
    g_file_set_contents(config_home().file("tervolan/settings.ini").c_str(), text.c_str(), -1,
                        nullptr);
    // The option values are process-wide, so anything an earlier test left in them would otherwise
    // reach this application.
    TervolanCliOptions::reset();
    app = std::make_unique<TervolanApplication>();
    // The raw pointer is taken before ownership passes to the caller, and `done` is set here
    // because RecordingGui::run() calls it without a check.
    app->set_gui_factory([this, done](TervolanApplication&) {
      auto made = std::make_unique<RecordingGui>();
      gui = made.get();
      gui->done = done;
      return made;
    });
    std::string program = bin_path("client_core_test");
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(app->run(1, argv), 0);
  }

  TempDir dir;
  std::optional<ServerProcess> server;
  std::unique_ptr<TervolanApplication> app;
  RecordingGui* gui = nullptr;
};

TEST_F(GraphicalCore, ListSelectsTheLastRememberedNameAndChangesTheDevice) {
  int step = 0;
  // The lambda runs on every tick. Each case returns false until its condition holds, starts the
  // next requests and advances `step`; the locals it captures by reference outlive the loop.
  run("secret", [&] {
    switch (step) {
      case 0:  // the list has arrived: fetch the active device's readings and configuration
        if (!gui->active) return false;
        app->get_current_data(gui->active);
        app->get_current_battery(gui->active);
        app->update_devcfg(app->api_version() > 2);
        ++step;
        return false;
      case 1:
        // A temperature of 0 stands for "no reading yet"; the server was given 21.5.
        if (!gui->filled || gui->temperature == 0) return false;
        app->get_current_data(gui->active);  // nothing newer: no second history fetch
        app->config_device(3, "Hall", "south wall", 60, -1, -1, true, nullptr);
        ++step;
        return false;
      default:
        return gui->config_hidden == 2;
    }
  });
  ASSERT_TRUE(gui);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"1", "Kitchen"}, {"2", "aa:bb:cc:dd:ee:ff"}, {"3", "Kitchen"}};
  EXPECT_EQ(gui->entries, expected);
  // Both 1 and 3 match the remembered name, and the later entry is the one expected to be
  // selected.
  EXPECT_EQ(gui->active, "3");
  ASSERT_TRUE(gui->filled);
  EXPECT_EQ(gui->filled->mac, "112233445566");
  EXPECT_EQ(gui->tooltip, "north wall");
  EXPECT_EQ(gui->temperature, 21.5);
  EXPECT_EQ(gui->history_fetches, 1);
  EXPECT_EQ(gui->renamed, std::vector<std::string>{"Hall"});
  EXPECT_EQ(gui->config_hidden, 2);
  EXPECT_EQ(gui->dialog_shown, 0);
  HttpReply messages =
      http_request(server->port(), "GET", "/api/messages?device=3", "alice:secret");
  // The change must also have left messages for device 3 on the server; the body is printed when a
  // text is missing from it.
  EXPECT_NE(messages.body.find("update_interval"), std::string::npos) << messages.body;
  EXPECT_NE(messages.body.find("save"), std::string::npos) << messages.body;
}

TEST_F(GraphicalCore, RefusedLoginsOpenTheDialogOncePerPassword) {
  int step = 0;
  gint64 repeated_at = 0;
  int shown_after_repeats = -1;
  run("wrong", [&] {
    switch (step) {
      case 0:
        // The first prompt comes from the application's own start with the wrong password, before
        // the test asks for anything.
        if (gui->dialog_shown != 1) return false;
        app->update_devices();  // refused again: the dialog stays as it is
        app->update_devices();
        repeated_at = g_get_monotonic_time();
        ++step;
        return false;
      case 1:
        // Loopback replies take milliseconds; half a second lets both arrive.
        if (g_get_monotonic_time() - repeated_at < G_USEC_PER_SEC / 2) return false;
        // The count is saved now because the next step is meant to raise it from 1 to 2.
        shown_after_repeats = gui->dialog_shown;
        g_settings_set_string(app->settings(), "rest-pass", "still wrong");
        app->update_devices();
        ++step;
        return false;
      default:
        return gui->dialog_shown == 2;
    }
  });
  ASSERT_TRUE(gui);
  EXPECT_EQ(shown_after_repeats, 1);
  EXPECT_EQ(gui->dialog_shown, 2);
  // No login was accepted, so no device may have reached the list.
  EXPECT_TRUE(gui->entries.empty());
}

}  // namespace
