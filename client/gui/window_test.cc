// The main window in-process against a real server: the device list, the readings panel after a
// poll, the console, and screenshots of what a person sees.
#include <gdkmm/pixbuf.h>
#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/messagedialog.h>

#include <cmath>
#include <functional>

#include "client/core/http_soup.h"
#include "client/core/testing/core_fixture.h"
#include "client/gui/config_dialog.h"
#include "client/gui/connection_dialog.h"
#include "client/gui/gui_test_support.h"
#include "client/gui/main_window.h"
#include "client/gui/save_data_dialog.h"
#include "client/gui/server_config_dialog.h"
#include "client/gui/wifi_dialog.h"
#include "client/gui/yes_no_dialog.h"
#include "client/plotwick/plot.h"
#include "tests/support/fixture_db.h"
#include "tests/support/http_client.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the main loop until `done` holds or the time is up. With a condition that is always false
// it serves as a plain wait during which GTK keeps working.
bool run_until(const std::function<bool()>& done, double seconds = 15) {
  return tervolan_test_run_until(done, seconds);
}

// Saves what `window` shows as build/artifacts/<name>.png.
void screenshot(Gtk::Window& window, const std::string& name) {
  run_until([] { return false; }, 0.3);  // let it lay out and draw
  // There is no Gdk window until the widget is realized, so this catches a window that was never
  // shown. A failed assertion leaves only this helper; the calling test goes on.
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
    fixture_db_create(db, kTervolanDbSchemaVersion);
    // The user has to exist before the posts below, which log in as alice. The password goes in on
    // standard input.
    ASSERT_EQ(run_program({bin_path("tervoland-admin"), "-d", db, "user", "add", "alice",
                           "--password-stdin", "--role", "admin"},
                          "secret\n")
                  .status,
              0);
    server.emplace(db);
    ASSERT_TRUE(server->ready());
    // The order of the posts fixes the device ids that the rest of the tests use: aabbccddeeff
    // becomes 2 and 112233445566 becomes 3.
    for (const char* mac : {"0123456789ab", "aabbccddeeff", "112233445566"})
      http_request(server->port(), "POST", "/api/data", "alice:secret",
                   std::string(R"({"mac":")") + mac + R"(","T":21.5,"P":101325,"H":40})");
    // Gives device 2 its battery values: 3706 appears later as "3.71 V" and 59.7 as "60%".
    http_request(server->port(), "POST", "/api/power", "alice:secret",
                 R"({"mac":"aabbccddeeff","V":3706,"p":59.7})");
    fixture_db_exec(db, "UPDATE devices SET name = 'Kitchen' WHERE id = 2");
    fixture_db_exec(db,
                    "UPDATE devices SET name = 'Hall', description = 'north wall' "
                    "WHERE id = 3");
    // Makes the reading of device 2 exactly 360000 seconds older, which is 100 hours, so the age
    // label can be checked against a known value.
    fixture_db_exec(db, "UPDATE data SET timestamp = timestamp - 360000 WHERE device_id = 2");
    // A week of readings for Hall, one every ten minutes, the newest a minute ago: a daily
    // swing of temperature and humidity and a slow drift of pressure.
    std::string rows;
    gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    // 144 readings make a day and 1008 make seven. The last one, i = 1007, is 604260 seconds old
    // and so still inside the span of 604800.
    for (int i = 0; i < 1008; ++i) {
      double day = 2 * G_PI * i / 144.0;
      char row[160];
      // Each row but the first is led by a comma, so the text can follow VALUES directly. At i =
      // 36, a quarter of a day back, the sine is 1 and the row holds 24.00 degrees and 40.0
      // percent.
      g_snprintf(row, sizeof row, "%s(3, %" G_GINT64_FORMAT ", %.2f, %.0f, %.1f)", i ? "," : "",
                 now - 60 - i * 600, 21 + 3 * std::sin(day),
                 101300 + 600 * std::sin(2 * G_PI * i / 700.0), 48 - 8 * std::sin(day));
      rows += row;
    }
    fixture_db_exec(db,
                    "INSERT INTO data (device_id, timestamp, temperature, pressure, humidity) "
                    "VALUES " +
                        rows);
    db_path = db;

    settings = tervolan_test_memory_settings();
    ASSERT_NE(settings, nullptr);
    g_settings_set_string(settings, "rest-addr", "127.0.0.1");
    g_settings_set_int(settings, "rest-port", server->port());
    g_settings_set_string(settings, "rest-user", "alice");
    g_settings_set_string(settings, "rest-pass", "secret");
    // The remembered name decides which device is selected once the list arrives: Kitchen is id 2.
    g_settings_set_string(settings, "device-name", "Kitchen");
    // The application is built over the window, so the window comes first; attach() then gives the
    // window its way back to the application.
    window = std::make_unique<TervolanMainWindow>(TERVOLAN_BIN_DIR);
    app = std::make_unique<TervolanApplication>(settings, tervolan_http_soup_new(), *window);
    window->attach(*app);
  }

  void TearDown() override {
    // The reverse of the order in SetUp: the application was given the window and must not outlive
    // it.
    app.reset();
    window.reset();
  }

  // GET as alice; the body.
  std::string get(const std::string& target) {
    return http_request(server->port(), "GET", target, "alice:secret").body;
  }
  // Declared ahead of the server, so that it is destroyed after it: the directory holds the
  // database the server works on.
  TempDir dir;
  std::string db_path;
  std::optional<ServerProcess> server;
  GSettings* settings = nullptr;
  std::unique_ptr<TervolanMainWindow> window;
  std::unique_ptr<TervolanApplication> app;
};

TEST_F(WindowTest, StartsEmptyThenShowsTheRememberedDeviceAfterAPoll) {
  TervolanReadingsPanel& panel = window->panel();
  // Before anything arrived: the start-up state.
  EXPECT_EQ(panel.temperature_bar().get_text(), "0.0 °C");
  // The temperature bar has zero at its middle, since readings can be negative; the pressure bar
  // starts empty.
  EXPECT_DOUBLE_EQ(panel.temperature_bar().get_fraction(), 0.5);
  EXPECT_EQ(panel.pressure_bar().get_text(), "0.0 kPa");
  EXPECT_DOUBLE_EQ(panel.pressure_bar().get_fraction(), 0);
  EXPECT_EQ(panel.age_label().get_text(), "Data age:\n00:00:00");

  // Waits for text that only a poll can bring, after which the other readings can be checked
  // without waiting.
  ASSERT_TRUE(run_until([&] { return panel.battery_bar().get_text() == "60%"; }));
  EXPECT_EQ(panel.device_combo().get_active_text(), "Kitchen");
  EXPECT_EQ(panel.device_combo().get_active_id(), "2");
  EXPECT_EQ(panel.temperature_bar().get_text(), "21.5 °C");
  // The posted pressure is in pascals: 101325 is shown as 101.3 kPa.
  EXPECT_EQ(panel.pressure_bar().get_text(), "101.3 kPa");
  EXPECT_EQ(panel.humidity_bar().get_text(), "40.0%");
  // The last digit of the seconds is left open, because a few seconds pass between the post and
  // the poll.
  EXPECT_TRUE(panel.age_label().get_text().find("100:00:0") != Glib::ustring::npos)
      << panel.age_label().get_text();
  EXPECT_EQ(panel.battery_bar().get_tooltip_text(), "3.71 V");
  EXPECT_TRUE(panel.battery_bar().get_style_context()->has_class("battery-low"));
  screenshot(*window, "gui-main-window");

  // Another device: its name is remembered and its description becomes the tooltip.
  panel.device_combo().set_active_id("3");
  // The description reaches the tooltip only some time after the selection changed, so the test
  // has to wait for it.
  ASSERT_TRUE(run_until([&] { return panel.device_combo().get_tooltip_text() == "north wall"; }));
  gchar* remembered = g_settings_get_string(settings, "device-name");
  EXPECT_STREQ(remembered, "Hall");
  g_free(remembered);
}

TEST_F(WindowTest, ConsoleShowsWarningsAndClearing) {
  tervolan_console_log_install(&window->console_page().console(), false);
  EXPECT_FALSE(window->clear_item().get_sensitive());
  // The console drops the source position at the front and puts the level there as a word.
  g_log(nullptr, G_LOG_LEVEL_WARNING, "here.cc:1: Something went wrong\n");
  Glib::RefPtr<Gtk::TextBuffer> buffer = window->console_page().console().get_buffer();
  EXPECT_EQ(buffer->get_text(), "Warning: Something went wrong\n");
  EXPECT_TRUE(window->clear_item().get_sensitive());
  window->notebook().set_current_page(1);
  screenshot(*window, "gui-console");
  window->clear_item().activate();
  // Clearing must also grey the menu item, and the next message must bring it back.
  EXPECT_EQ(buffer->get_text(), "");
  EXPECT_FALSE(window->clear_item().get_sensitive());
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "here.cc:2: again\n");
  EXPECT_TRUE(window->clear_item().get_sensitive());
  // The log must not keep pointing at the console after TearDown has destroyed the window.
  tervolan_console_log_install(nullptr, false);
}

TEST_F(WindowTest, EveryReadingHasANameForScreenReaders) {
  TervolanReadingsPanel& panel = window->panel();
  // The widgets are held by reference, as they cannot be copied. For the bars and the age label
  // the name has to stay fixed while the text they show changes.
  struct Named {
    Gtk::Widget& widget;
    const char* name;
  } named[] = {{panel.device_combo(), "Device"},         {panel.battery_bar(), "Battery"},
               {panel.temperature_bar(), "Temperature"}, {panel.pressure_bar(), "Pressure"},
               {panel.humidity_bar(), "Humidity"},       {panel.age_label(), "Data age"},
               {panel.config_btn(), "Configure"}};
  for (const Named& n : named) EXPECT_EQ(n.widget.get_accessible()->get_name(), n.name);
}

TEST_F(WindowTest, HistoryFromTheServerForEachSpanAndTogglesWithoutARequest) {
  TervolanHistoryPage& page = window->history_page();
  ASSERT_TRUE(run_until([&] { return window->panel().device_combo().get_active_id() == "2"; }));
  window->panel().device_combo().set_active_id("3");
  // The curve has no dataset until the first history has arrived; the loop below dereferences it.
  ASSERT_TRUE(run_until([&] { return page.temperature_set().get_dset() != nullptr; }));
  struct Case {
    const char* span;
    size_t readings;  // ten-minute readings inside the span, the first one kept
    const char* title;
    // Seconds between grid lines: ten minutes for an hour, four hours for a day, a day for a week.
    double spacing;
  } cases[] = {
      {"3600", 6, "Time", 600}, {"86400", 144, "Time", 14400}, {"604800", 1008, "Date", 86400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    page.time_span_combo().set_active_id(c.span);
    // The title alone would not do, as an hour and a day both say "Time"; the number of values
    // tells the new data from the old. One reading fewer is accepted because the oldest can slip
    // out of the span while the test runs.
    ASSERT_TRUE(run_until([&] {
      return page.x_axis_title().text == c.title &&
             page.temperature_set().get_dset()->get_column("age")->values().size() >=
                 c.readings - 1;
    })) << page.x_axis_title().text
        << " " << page.temperature_set().get_dset()->get_column("age")->values().size();
    PlotwickWorld w = page.history_graph().get_world();
    // The x axis covers the whole span in seconds and ends at the present. The 30 seconds in the
    // next check allow for the time since the request.
    EXPECT_NEAR(w.x2 - w.x1, std::stod(c.span), 0.5);
    EXPECT_NEAR(w.x2, static_cast<double>(g_get_real_time() / G_USEC_PER_SEC), 30);
    EXPECT_DOUBLE_EQ(page.x_axis_grid().spacing, c.spacing);
    EXPECT_EQ(page.x_axis_grid().labels.format, PLOTWICK_NUMBER_FORMAT_DATETIME);
  }
  window->set_default_size(900, 600);
  window->resize(900, 600);
  screenshot(*window, "gui-main-window-week");

  // Show age: the same readings over 0 .. 7 days, no request needed.
  page.show_age_button().set_active(true);
  EXPECT_EQ(page.x_axis_title().text, "Age (days)");
  // The axis now counts days, so the week of 604800 seconds ends at 7.
  EXPECT_DOUBLE_EQ(page.history_graph().get_world().x2, 7);
  // Unchecking a quantity hides its curve and refits y at once.
  std::shared_ptr<PlotwickDataset> shown = page.temperature_set().get_dset();
  page.temperature_toggle().set_active(false);
  EXPECT_TRUE(page.temperature_set().hidden);
  EXPECT_EQ(page.temperature_set().get_dset(), shown);
}

TEST_F(WindowTest, DeviceDialogFillsAppliesAndDeletesThroughTheConfirmation) {
  // Stored values whose display differs: firmware 10203 is shown as 1.2.3, a rescan interval of 90
  // as 1, and a pressure limit of 95000 as 95.
  fixture_db_exec(db_path,
                  "UPDATE devices SET firmware_version = 10203, rescan_interval = 90, "
                  "pressure_min = 95000 WHERE id = 2");
  TervolanReadingsPanel& panel = window->panel();
  ASSERT_TRUE(run_until([&] { return panel.device_combo().get_active_id() == "2"; }));
  panel.config_btn().clicked();
  TervolanApplicationConfigDialog* dialog = window->dialogs().config_dialog();
  ASSERT_NE(dialog, nullptr);
  // The dialog opens at once and is filled when the server answers; the device id tells when that
  // has happened.
  ASSERT_TRUE(run_until([&] { return dialog->device_id() == 2; }));
  EXPECT_EQ(dialog->name_entry().get_text(), "Kitchen");
  EXPECT_EQ(dialog->mac_entry().get_text(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(dialog->firmware_entry().get_text(), "1.2.3");
  EXPECT_EQ(dialog->rescan_interval_entry().get_value_as_int(), 1);
  EXPECT_EQ(dialog->pressure_min_entry().get_value_as_int(), 95);
  EXPECT_TRUE(dialog->alert_frame().get_sensitive());
  screenshot(*dialog, "gui-config-dialog-filled");

  dialog->name_entry().set_text("Larder");
  dialog->update_interval_entry().set_value(120);
  dialog->response(Gtk::RESPONSE_APPLY);
  // The dialog hides only after a good outcome, so from here on the server has the change.
  ASSERT_TRUE(run_until([&] { return !dialog->get_visible(); }));
  EXPECT_NE(get("/api/devices?device=2").find("\"name\":\"Larder\""), std::string::npos);
  // The setting for the sensor waits on the server as a message. It is JSON held in a JSON string,
  // hence the backslashes in the text searched for.
  std::string queued = get("/api/messages?device=2");
  EXPECT_NE(queued.find(R"(update_interval\",\"value\":120)"), std::string::npos) << queued;
  ASSERT_TRUE(run_until([&] { return panel.device_combo().get_active_text() == "Larder"; }));

  // Delete: No leaves everything, Yes deletes once.
  dialog->show();
  dialog->response(TervolanApplicationConfigDialog::kDeleteResponse);
  TervolanApplicationYesNoDialog& confirm = window->dialogs().yes_no_dialog();
  ASSERT_TRUE(confirm.get_visible());
  screenshot(confirm, "gui-delete-confirmation");
  confirm.response(Gtk::RESPONSE_NO);
  // Gives a deletion sent by mistake half a second to reach the server before the list is read.
  run_until([] { return false; }, 0.5);
  EXPECT_NE(get("/api/devices").find("\"id\":2"), std::string::npos);
  dialog->response(TervolanApplicationConfigDialog::kDeleteResponse);
  confirm.response(Gtk::RESPONSE_YES);
  // Asks the server itself; the next line then waits until the window's own list has gone from
  // three devices to two.
  ASSERT_TRUE(run_until([&] { return get("/api/devices").find("\"id\":2") == std::string::npos; }));
  ASSERT_TRUE(run_until([&] { return panel.device_combo().get_model()->children().size() == 2; }));
}

TEST_F(WindowTest, ConnectionDialogAppliesAndScansOverLoopback) {
  // The server must be found first, so that the change to false after the scan starts means
  // something.
  ASSERT_TRUE(run_until([&] { return app->server_found(); }));
  window->connection_item().activate();
  TervolanApplicationConnectionDialog* dialog = window->dialogs().connection_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->host_entry().get_text(), "127.0.0.1");
  EXPECT_EQ(dialog->port_entry().get_value_as_int(), server->port());
  EXPECT_EQ(dialog->user_entry().get_text(), "alice");
  screenshot(*dialog, "gui-connection-dialog-filled");

  // Scan LAN: the button waits for the scan, which finds the server again on 127.0.0.1.
  g_setenv("TERVOLAN_LAN_ADDRESS", "127.0.0.1", TRUE);
  dialog->response(TervolanApplicationConnectionDialog::kScanLanResponseId);
  EXPECT_FALSE(dialog->scan_btn().get_sensitive());
  // Starting a scan forgets the server found so far, so the true after the scan can only come from
  // the scan itself.
  EXPECT_FALSE(app->server_found());
  ASSERT_TRUE(run_until([&] { return dialog->scan_btn().get_sensitive(); }));
  EXPECT_TRUE(app->server_found());

  // Apply with a wrong password: stored, and the refused list asks for a login once.
  dialog->pass_entry().set_text("wrong");
  dialog->response(Gtk::RESPONSE_APPLY);
  // Hidden straight from the response, before any answer; the wait below then shows that the
  // dialog comes back without anyone opening it.
  EXPECT_FALSE(dialog->get_visible());
  ASSERT_TRUE(run_until([&] { return dialog->get_visible(); }));
  gchar* pass = g_settings_get_string(settings, "rest-pass");
  EXPECT_STREQ(pass, "wrong");
  g_free(pass);
}

TEST_F(WindowTest, ServerDialogShowsDaysAndMinutesAndRefusesDifferentPasswords) {
  ASSERT_TRUE(run_until([&] { return app->server_found(); }));
  window->server_config_item().activate();
  TervolanApplicationServerConfigDialog* dialog = window->dialogs().srvcfg_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->with_email());  // the server speaks version 3
  // A positive interval means that the fetched configuration is in. Without this wait it could
  // arrive later and replace the form with the two passwords set below.
  ASSERT_TRUE(run_until([&] { return dialog->cron_interval_entry().get_value() > 0; }));
  TervolanServerConfigForm form = dialog->form();
  form.password1 = "one";
  form.password2 = "two";
  dialog->fill(form);
  // The mismatch box is modal: answer it from a timer.
  bool mismatch_seen = false;
  // The timer is armed before the response, because response() does not return until the box has
  // been answered.
  Glib::signal_timeout().connect_once(
      [&] {
        for (Gtk::Window* w : Gtk::Window::list_toplevels())
          if (auto* box = dynamic_cast<Gtk::MessageDialog*>(w)) {
            // The text is read before the answer, which closes the box.
            mismatch_seen = box->property_text().get_value() == "Password do not match";
            box->response(Gtk::RESPONSE_CLOSE);
          }
      },
      300);
  dialog->response(Gtk::RESPONSE_APPLY);
  EXPECT_TRUE(mismatch_seen);
  // The dialog stays open, so the passwords can be typed again.
  EXPECT_TRUE(dialog->get_visible());
}

// A login that is good but not an administrator's opens Server > Configure: the Console gives
// the server's answer, and no login dialog opens (another login would not be the answer).
TEST_F(WindowTest, ServerSettingsForANonAdministratorSayWhatIsNeeded) {
  // A second user with the plain role: his login is accepted, but the server settings are refused
  // to him.
  ASSERT_EQ(run_program({bin_path("tervoland-admin"), "-d", db_path, "user", "add", "bob",
                         "--password-stdin", "--role", "user"},
                        "pw\n")
                .status,
            0);
  tervolan_console_log_install(&window->console_page().console(), false);
  // The login is changed before the main loop has run in this test, so bob's login is in place for
  // the wait that follows.
  g_settings_set_string(settings, "rest-user", "bob");
  g_settings_set_string(settings, "rest-pass", "pw");
  ASSERT_TRUE(run_until([&] { return app->server_found(); }));
  window->server_config_item().activate();
  Glib::RefPtr<Gtk::TextBuffer> buffer = window->console_page().console().get_buffer();
  // The refusal comes from the server, so the text appears some time after the menu item was
  // activated.
  ASSERT_TRUE(run_until([&] {
    return std::string(buffer->get_text()).find("Warning: This needs an administrator\n") !=
           std::string::npos;
  })) << buffer->get_text();
  TervolanApplicationConnectionDialog* login = window->dialogs().connection_dialog();
  // Both ways of having no login dialog count: never created, or created and hidden.
  EXPECT_TRUE(login == nullptr || !login->get_visible());
  window->notebook().set_current_page(1);
  // Hidden because it could lie over the main window in the picture.
  if (window->dialogs().srvcfg_dialog()) window->dialogs().srvcfg_dialog()->hide();
  screenshot(*window, "gui-console-forbidden");
  tervolan_console_log_install(nullptr, false);
}

TEST_F(WindowTest, SaveDataWritesTheSelectedDeviceAndRemembersTheFolder) {
  ASSERT_TRUE(run_until([&] { return window->panel().device_combo().get_active_id() == "2"; }));
  window->panel().device_combo().set_active_id("3");
  window->save_data_item().activate();
  TervolanApplicationSaveDataDialog* dialog = window->dialogs().save_data_dialog();
  ASSERT_NE(dialog, nullptr);
  std::string file = dir.file("hall.csv");
  dialog->set_current_folder(dir.path());
  dialog->set_current_name("hall.csv");
  // The save format goes with the filter chosen in the dialog, so CSV is picked by its name.
  for (const Glib::RefPtr<Gtk::FileFilter>& filter : dialog->list_filters())
    if (filter->get_name() == "CSV") dialog->set_filter(filter);
  // The chooser takes up the folder and the name while the main loop runs; a response sent earlier
  // could save somewhere else.
  ASSERT_TRUE(run_until([&] { return dialog->file_name() == file; }));
  dialog->response(Gtk::RESPONSE_APPLY);
  // The chooser looks the folder up before it answers.
  ASSERT_TRUE(run_until([&] { return !dialog->get_visible(); }));
  ASSERT_TRUE(run_until([&] { return g_file_test(file.c_str(), G_FILE_TEST_EXISTS); }));
  // The file can exist before its content is complete, so the export gets a moment to finish.
  run_until([] { return false; }, 0.3);
  std::string text = read_file(file);
  EXPECT_TRUE(text.starts_with("Timestamp (s),Temperature (C),Pressure (Pa),Humidity (%)\n"))
      << text;
  // More than one line end means at least one reading below the header.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 1);
  // The next showing starts in the same folder.
  window->save_data_item().activate();
  run_until([] { return false; }, 0.3);
  EXPECT_EQ(window->dialogs().save_data_dialog()->get_current_folder(), dir.path());
}

TEST_F(WindowTest, AClosedDialogIsMadeAfreshAndTheConfirmationSurvives) {
  window->connection_item().activate();
  TervolanApplicationConnectionDialog* first = window->dialogs().connection_dialog();
  ASSERT_NE(first, nullptr);
  tervolan_test_send_delete(*first);
  // The result is not used, because the next line reports a failure more clearly.
  run_until([&] { return window->dialogs().connection_dialog() == nullptr; }, 2);
  EXPECT_EQ(window->dialogs().connection_dialog(), nullptr);
  window->connection_item().activate();
  // Checked against null and not against `first`, since a new dialog may be given the address of
  // the old one.
  EXPECT_NE(window->dialogs().connection_dialog(), nullptr);

  TervolanApplicationYesNoDialog& confirm = window->dialogs().yes_no_dialog();
  bool answered = false;
  confirm.ask("Really?", [&](bool) { answered = true; });
  tervolan_test_send_delete(confirm);
  run_until([] { return false; }, 0.2);
  // Closing the confirmation is no answer at all: the callback is not called, not even with false,
  // so a pending deletion would not go ahead.
  EXPECT_FALSE(answered);
  // Unlike the connection dialog this one is made once and reused, so a close by the window
  // manager must leave the same object in place.
  EXPECT_EQ(&window->dialogs().yes_no_dialog(), &confirm);
}

// The USB items, the command entry and their state, as a person sees them.
struct UsbView {
  std::string label;
  bool actions = false;  // the five action items and the command entry

  // Lets EXPECT_EQ compare the label and the state in one go.
  bool operator==(const UsbView&) const = default;
};
UsbView usb_view(TervolanMainWindow& w) {
  // Both start true and are disproved widget by widget. If some widgets are enabled and others are
  // not, both end false and the check below fails.
  bool all = true, none = true;
  for (Gtk::Widget* item : std::initializer_list<Gtk::Widget*>{
           &w.wifi_item(), &w.auth_item(), &w.save_item(), &w.reboot_item(), &w.reset_item(),
           &w.console_page().command_entry()}) {
    all = all && item->get_sensitive();
    none = none && !item->get_sensitive();
  }
  EXPECT_TRUE(all || none) << "the USB action items disagree";
  return {w.connect_item().get_label(), all};
}

// The simulated sensor on a pseudo-terminal of its own, linked at `path`.
std::unique_ptr<ChildProcess> start_sensor(const std::string& path, const std::string& mac) {
  // Intervals of one second keep the wait for the first reading short.
  auto sensor = std::make_unique<ChildProcess>(
      std::vector<std::string>{bin_path("tervolan-sim"), "--serial", path, "--mac-base", mac,
                               "--update-interval", "1", "--measure-interval", "1"});
  // The sensor prints this line once its terminal is there, so a test can connect to `path` as
  // soon as this returns.
  EXPECT_TRUE(sensor->wait_for_output("serial: /dev/pts/")) << sensor->err();
  return sensor;
}

TEST_F(WindowTest, WifiSetupOverUsbProvisionsASensorThatShowsUpInTheSelector) {
  tervolan_console_log_install(&window->console_page().console(), false);
  std::string path = dir.file("ttySIM");
  std::unique_ptr<ChildProcess> sensor = start_sensor(path, "02c0ffee0002");
  g_settings_set_string(settings, "usb-port", path.c_str());
  ASSERT_TRUE(run_until([&] { return window->panel().device_combo().get_active_id() == "2"; }));
  // The label is "Connect" until the first connection and "Connect USB" after a disconnect, which
  // the later checks rely on.
  EXPECT_EQ(usb_view(*window), (UsbView{"Connect", false}));
  EXPECT_TRUE(window->connect_item().get_sensitive());

  window->connect_item().activate();
  EXPECT_EQ(usb_view(*window), (UsbView{"Disconnect USB", true}));
  // Page 1 is the console, which connecting brings to the front.
  EXPECT_EQ(window->notebook().get_current_page(), 1);

  // A line typed into the command entry goes out as it is; the sensor's answer comes back.
  Glib::RefPtr<Gtk::TextBuffer> buffer = window->console_page().console().get_buffer();
  Gtk::Entry& entry = window->console_page().command_entry();
  entry.set_text("{\"cmd\":\"status\"}");
  entry.activate();
  EXPECT_EQ(entry.get_text(), "");
  ASSERT_TRUE(run_until([&] {
    return buffer->get_text().find("end of status\n") != std::string::npos;
  })) << buffer->get_text();
  // The sensor's carriage returns must not reach the console text.
  EXPECT_EQ(std::string(buffer->get_text()).find('\r'), std::string::npos);

  window->wifi_item().activate();
  TervolanApplicationWifiSetupDialog* wifi = window->dialogs().wifi_dialog();
  ASSERT_NE(wifi, nullptr);
  EXPECT_TRUE(wifi->get_visible());
  // The quotes in the name check that it is escaped on its way to the sensor and comes back
  // unchanged from the settings.
  wifi->ssid_entry().set_text("lab \"2\"");
  wifi->pass_entry().set_text("hunter2");
  EXPECT_FALSE(wifi->own_login_chkbtn().get_active());
  // Only a 404 counts as a server without sensor logins. The expected course of the rest of the
  // test depends on this answer.
  bool sensor_logins =
      http_request(server->port(), "POST", "/api/sensor-logins", "alice:secret", "{}").status !=
      404;
  auto shown = [&](const char* text) {
    return std::string(buffer->get_text()).find(text) != std::string::npos;
  };
  wifi->response(Gtk::RESPONSE_APPLY);
  if (!sensor_logins) {
    // An older server cannot make the sensor a login of its own: the person is told how to give
    // it theirs, and the dialog stays for that.
    ASSERT_TRUE(run_until([&] { return shown("cannot make sensor logins"); }))
        << buffer->get_text();
    EXPECT_TRUE(wifi->get_visible());
    // Nothing about a login has been sent to the sensor up to here.
    EXPECT_FALSE(shown("b64_auth"));
    wifi->own_login_chkbtn().set_active(true);
    wifi->response(Gtk::RESPONSE_APPLY);
  }
  ASSERT_TRUE(run_until([&] { return !wifi->get_visible(); })) << buffer->get_text();
  ASSERT_TRUE(run_until([&] { return shown("joined"); })) << buffer->get_text();
  // By default the sensor posts with a sensor login of alice's, never with her own password.
  EXPECT_TRUE(shown(sensor_logins ? "ok: b64_auth set for user \"alice-sensor-"
                                  : "ok: b64_auth set for user \"alice\""))
      << buffer->get_text();
  EXPECT_NE(buffer->get_text().find("ok: server_ip 127.0.0.1\n"), std::string::npos);
  // The network name is stored although "Remember the password" was left off.
  gchar* ssid = g_settings_get_string(settings, "wifi-ssid");
  EXPECT_STREQ(ssid, "lab \"2\"");
  g_free(ssid);

  // The sensor posts; the window looks for it on its timer ticks (hurried along here).
  auto listed = [&] {
    Gtk::ComboBoxText& combo = window->panel().device_combo();
    Glib::RefPtr<Gtk::TreeModel> model = combo.get_model();
    for (const Gtk::TreeRow& row : model->children()) {
      Glib::ustring text;
      // Column 0 of a ComboBoxText holds the text shown. The new sensor has no name yet, so it is
      // listed by its address, 02c0ffee0002 written with colons.
      row.get_value(0, text);
      if (text == "02:c0:ff:ee:00:02") return true;
    }
    return false;
  };
  // Zero makes the first pass tick at once; after that a tick comes at most every half second
  // instead of on each round of the wait.
  gint64 next_tick = 0;
  ASSERT_TRUE(run_until([&] {
    if (g_get_monotonic_time() > next_tick) {
      app->on_timeout();
      next_tick = g_get_monotonic_time() + G_USEC_PER_SEC / 2;
    }
    return listed();
  }));
  // The selection stayed where it was.
  EXPECT_EQ(window->panel().device_combo().get_active_id(), "2");
  screenshot(*window, "gui-console-usb");
  // After the long status dump the console still shows its newest text.
  Glib::RefPtr<Gtk::Adjustment> scroll = window->console_page().console().get_vadjustment();
  // The view is at the bottom when its offset plus the visible height reaches the full height,
  // give or take a pixel.
  EXPECT_NEAR(scroll->get_value() + scroll->get_page_size(), scroll->get_upper(), 1);

  // Disconnect, connect again: one port, one watch, the sensor still heard.
  window->connect_item().activate();
  EXPECT_EQ(usb_view(*window), (UsbView{"Connect USB", false}));
  window->connect_item().activate();
  EXPECT_EQ(usb_view(*window), (UsbView{"Disconnect USB", true}));
  guint watch = app->usb().watch_id();
  // Emptied so that the confirmation found below has to come from this Save and not from the WiFi
  // setup before it.
  buffer->set_text("");
  window->save_item().activate();
  ASSERT_TRUE(run_until([&] {
    return buffer->get_text().find("ok: configuration saved") != std::string::npos;
  })) << buffer->get_text();
  // The same watch id after the exchange shows that the port was not opened a second time.
  EXPECT_EQ(app->usb().watch_id(), watch);
  EXPECT_TRUE(window->save_item().get_sensitive());

  // The sensor goes away: the window says so and offers to connect again.
  sensor.reset();
  // The end of the sensor process is noticed from the main loop, not at the reset() itself.
  ASSERT_TRUE(run_until([&] { return !app->usb().connected(); }));
  EXPECT_EQ(usb_view(*window), (UsbView{"Connect USB", false}));
  tervolan_console_log_install(nullptr, false);
}

TEST_F(WindowTest, ConnectToAMissingPortChangesNothing) {
  tervolan_console_log_install(&window->console_page().console(), false);
  g_settings_set_string(settings, "usb-port", "/dev/tervolan-no-such-port");
  window->connect_item().activate();
  // Still "Connect" and not "Connect USB": the failed attempt does not count as a connection that
  // was made and ended.
  EXPECT_EQ(usb_view(*window), (UsbView{"Connect", false}));
  EXPECT_NE(window->console_page().console().get_buffer()->get_text().find(
                "Port /dev/tervolan-no-such-port does not exist"),
            std::string::npos);
  tervolan_console_log_install(nullptr, false);
}

}  // namespace
