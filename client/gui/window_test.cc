// The main window in-process against a real server: the device list, the readings panel after a
// poll, the console, and screenshots of what a person sees.
#include <gdkmm/pixbuf.h>
#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <functional>

#include "client/core/http_soup.h"
#include "client/core/testing/core_fixture.h"
#include "client/gui/main_window.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the main loop until `done` holds or `seconds` passed; whether it holds.
bool run_until(const std::function<bool()>& done, double seconds = 15) {
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Saves what `window` shows as build/artifacts/<name>.png.
void screenshot(Gtk::Window& window, const std::string& name) {
  run_until([] { return false; }, 0.3);  // let it lay out and draw
  Glib::RefPtr<Gdk::Window> gdk = window.get_window();
  ASSERT_TRUE(gdk);
  Glib::RefPtr<Gdk::Pixbuf> shot =
      Gdk::Pixbuf::create(gdk, 0, 0, gdk->get_width(), gdk->get_height());
  g_mkdir_with_parents(TERVOLAN_ARTIFACT_DIR, 0755);
  shot->save(std::string(TERVOLAN_ARTIFACT_DIR) + "/" + name + ".png", "png");
}

// A server with alice's three devices, a week of readings for the remembered one, and the window
// connected to it.
class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string db = dir.file("db");
    fixture_db_create(db, 5);
    ASSERT_EQ(run_program({bin_path("tervoland-admin"), "-d", db, "user", "add", "alice",
                           "--password-stdin"},
                          "secret\n")
                  .status,
              0);
    server.emplace(db);
    ASSERT_TRUE(server->ready());
    for (const char* mac : {"0123456789ab", "aabbccddeeff", "112233445566"})
      http_request(server->port(), "POST", "/api/data", "alice:secret",
                   std::string(R"({"mac":")") + mac + R"(","T":21.5,"P":101325,"H":40})");
    http_request(server->port(), "POST", "/api/power", "alice:secret",
                 R"({"mac":"aabbccddeeff","V":3706,"p":59.7})");
    fixture_db_exec(db, "UPDATE devices SET name = 'Kitchen' WHERE id = 2");
    fixture_db_exec(db,
                    "UPDATE devices SET name = 'Hall', description = 'north wall' "
                    "WHERE id = 3");
    fixture_db_exec(db, "UPDATE data SET timestamp = timestamp - 360000 WHERE device_id = 2");

    settings = tervolan_test_memory_settings();
    ASSERT_NE(settings, nullptr);
    g_settings_set_string(settings, "rest-addr", "127.0.0.1");
    g_settings_set_int(settings, "rest-port", server->port());
    g_settings_set_string(settings, "rest-user", "alice");
    g_settings_set_string(settings, "rest-pass", "secret");
    g_settings_set_string(settings, "device-name", "Kitchen");
    window = std::make_unique<TervolanMainWindow>(TERVOLAN_BIN_DIR);
    app = std::make_unique<TervolanApplication>(settings, tervolan_http_soup_new(), *window);
    window->attach(*app);
  }

  void TearDown() override {
    app.reset();
    window.reset();
  }

  TempDir dir;
  std::optional<ServerProcess> server;
  GSettings* settings = nullptr;
  std::unique_ptr<TervolanMainWindow> window;
  std::unique_ptr<TervolanApplication> app;
};

TEST_F(WindowTest, StartsEmptyThenShowsTheRememberedDeviceAfterAPoll) {
  TervolanReadingsPanel& panel = window->panel();
  // Before anything arrived: the start-up state.
  EXPECT_EQ(panel.temperature_bar().get_text(), "0.0 °C");
  EXPECT_DOUBLE_EQ(panel.temperature_bar().get_fraction(), 0.5);
  EXPECT_EQ(panel.pressure_bar().get_text(), "0.0 kPa");
  EXPECT_DOUBLE_EQ(panel.pressure_bar().get_fraction(), 0);
  EXPECT_EQ(panel.age_label().get_text(), "Data age:\n00:00:00");

  ASSERT_TRUE(run_until([&] { return panel.battery_bar().get_text() == "60%"; }));
  EXPECT_EQ(panel.device_combo().get_active_text(), "Kitchen");
  EXPECT_EQ(panel.device_combo().get_active_id(), "2");
  EXPECT_EQ(panel.temperature_bar().get_text(), "21.5 °C");
  EXPECT_EQ(panel.pressure_bar().get_text(), "101.3 kPa");
  EXPECT_EQ(panel.humidity_bar().get_text(), "40.0%");
  EXPECT_TRUE(panel.age_label().get_text().find("100:00:0") != Glib::ustring::npos)
      << panel.age_label().get_text();
  EXPECT_EQ(panel.battery_bar().get_tooltip_text(), "3.71 V");
  EXPECT_TRUE(panel.battery_bar().get_style_context()->has_class("battery-low"));
  screenshot(*window, "gui-main-window");

  // Another device: its name is remembered and its description becomes the tooltip.
  panel.device_combo().set_active_id("3");
  ASSERT_TRUE(run_until([&] { return panel.device_combo().get_tooltip_text() == "north wall"; }));
  gchar* remembered = g_settings_get_string(settings, "device-name");
  EXPECT_STREQ(remembered, "Hall");
  g_free(remembered);
}

TEST_F(WindowTest, ConsoleShowsWarningsAndClearing) {
  tervolan_console_log_install(&window->console_page().console(), false);
  EXPECT_FALSE(window->clear_item().get_sensitive());
  g_log(nullptr, G_LOG_LEVEL_WARNING, "here.cc:1: Something went wrong\n");
  Glib::RefPtr<Gtk::TextBuffer> buffer = window->console_page().console().get_buffer();
  EXPECT_EQ(buffer->get_text(), "Warning: Something went wrong\n");
  EXPECT_TRUE(window->clear_item().get_sensitive());
  window->notebook().set_current_page(1);
  screenshot(*window, "gui-console");
  window->clear_item().activate();
  EXPECT_EQ(buffer->get_text(), "");
  EXPECT_FALSE(window->clear_item().get_sensitive());
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "here.cc:2: again\n");
  EXPECT_TRUE(window->clear_item().get_sensitive());
  tervolan_console_log_install(nullptr, false);
}

TEST_F(WindowTest, EveryReadingHasANameForScreenReaders) {
  TervolanReadingsPanel& panel = window->panel();
  struct Named {
    Gtk::Widget& widget;
    const char* name;
  } named[] = {{panel.device_combo(), "Device"},         {panel.battery_bar(), "Battery"},
               {panel.temperature_bar(), "Temperature"}, {panel.pressure_bar(), "Pressure"},
               {panel.humidity_bar(), "Humidity"},       {panel.age_label(), "Data age"},
               {panel.config_btn(), "Configure"}};
  for (const Named& n : named) EXPECT_EQ(n.widget.get_accessible()->get_name(), n.name);
  EXPECT_FALSE(window->connect_item().get_sensitive());
}

}  // namespace
