/*
 * Exercises the device form through its accessors and signals: its state before a fill, what
 * fill() puts into the fields, what change() reads back, and what reaches the owner. Tests that
 * need a device pass the kitchen() sample to fill(), sometimes altered first. The main path is a
 * round trip from seconds and pascal to the minutes and kilopascal shown and back, in which an
 * interval the user has not touched must come back as the original number. The table-driven fill
 * tests reuse one dialog, so a later fill must also replace what an earlier one left.
 */
#include "client/gui/config_dialog.h"

#include <atkmm/relation.h>
#include <atkmm/relationset.h>
#include <gtest/gtest.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <vector>

#include "client/gui/gui_test_support.h"

namespace {

using Response = TervolanApplicationConfigDialog::Response;

// A device as a server with alert thresholds reports it.
TervolanDeviceConfig kitchen() {
  // Values are in the core's units, seconds and pascal, so a test that fills from this sample also
  // exercises the conversions.
  TervolanDeviceConfig c;
  c.id = 7;
  // Stored without separators; the form inserts the colons.
  c.mac = "0123456789ab";
  c.name = "Kitchen";
  c.description = "by the window";
  c.update_interval = 300;
  c.measure_interval = 60;
  // Deliberately not a whole number of minutes: the form shows 1, and only a remembered original
  // can give 90 back.
  c.rescan_interval = 90;
  c.firmware = 10203;
  // Higher than the installed firmware, so a fill with this sample enables the Upgrade button.
  c.firmware_upgrade = 10300;
  c.thresholds.temperature_min = -5;
  c.thresholds.temperature_max = 35;
  c.thresholds.pressure_min = 95000;
  c.thresholds.pressure_max = 105000;
  c.thresholds.humidity_min = 20;
  c.thresholds.humidity_max = 80;
  c.thresholds.battery_min = 30;
  c.thresholds.email_alerts = true;
  c.thresholds.remind_interval = 3600;
  return c;
}

// Pins what the constructor alone sets up. No device is known yet, so the id and the upgrade
// firmware are 0 and Upgrade is greyed, while Identify and the alert settings start out enabled.
TEST(ConfigDialog, CreationState) {
  TervolanApplicationConfigDialog d;
  EXPECT_EQ(d.get_title(), "Device Config");
  EXPECT_EQ(d.get_border_width(), 5u);
  int w = 0, h = 0;
  d.get_default_size(w, h);
  EXPECT_EQ(w, 350);
  EXPECT_EQ(h, 100);
  EXPECT_TRUE(d.permanent_chkbtn().get_active());
  EXPECT_EQ(d.permanent_chkbtn().get_label(), "Apply permanently");
  EXPECT_FALSE(d.email_alerts_chkbtn().get_active());
  EXPECT_EQ(d.email_alerts_chkbtn().get_label(), "Email alerts");
  EXPECT_FALSE(d.upgrade_btn().get_sensitive());
  EXPECT_TRUE(d.identify_btn().get_sensitive());
  EXPECT_EQ(d.identify_btn().get_tooltip_text(), "Flash green LED");
  EXPECT_TRUE(d.alert_frame().get_sensitive());
  EXPECT_EQ(d.alert_frame().get_label(), "Alert settings");
  // The MAC and firmware entries only display text: they are not editable, and refusing focus
  // keeps them out of the Tab order.
  EXPECT_FALSE(d.mac_entry().get_editable());
  EXPECT_FALSE(d.mac_entry().get_can_focus());
  EXPECT_FALSE(d.firmware_entry().get_editable());
  EXPECT_FALSE(d.firmware_entry().get_can_focus());
  EXPECT_EQ(d.device_id(), 0);
  EXPECT_EQ(d.firmware_upgrade(), 0);

  // The rows refer to the dialog's own spin buttons, so the dialog must outlive the table. Ranges
  // are in the units shown: 1440 is a day in minutes for the rescan and remind intervals, while
  // 3600 is an hour in seconds for the others. A value outside a range is clamped by the spin
  // button.
  struct Spin {
    Gtk::SpinButton& spin;
    double value, lower, upper, step, page, climb;
  } spins[] = {
      {d.update_interval_entry(), 0, 0, 3600, 10, 60, 0.001},
      {d.measure_interval_entry(), 0, 0, 3600, 10, 60, 0.001},
      {d.rescan_interval_entry(), 0, 0, 1440, 10, 60, 0.001},
      {d.temperature_min_entry(), -100, -100, 200, 1, 10, 1},
      {d.temperature_max_entry(), -100, -100, 200, 1, 10, 1},
      {d.pressure_min_entry(), 0, 0, 200, 1, 10, 1},
      {d.pressure_max_entry(), 0, 0, 200, 1, 10, 1},
      {d.humidity_min_entry(), 0, 0, 100, 1, 10, 1},
      {d.humidity_max_entry(), 0, 0, 100, 1, 10, 1},
      {d.battery_min_entry(), 0, 0, 100, 1, 10, 1},
      {d.remind_interval_entry(), 0, 0, 1440, 10, 60, 0.001},
      {d.identify_time_entry(), 60, 0, 3600, 30, 60, 0.001},
  };
  for (const Spin& s : spins) {
    // Adds the field's accessible name to a failure message, since the checks below are the same
    // for all rows.
    SCOPED_TRACE(s.spin.get_accessible()->get_name());
    auto adj = s.spin.get_adjustment();
    EXPECT_EQ(s.spin.get_value(), s.value);
    EXPECT_EQ(adj->get_lower(), s.lower);
    EXPECT_EQ(adj->get_upper(), s.upper);
    EXPECT_EQ(adj->get_step_increment(), s.step);
    EXPECT_EQ(adj->get_page_increment(), s.page);
    EXPECT_EQ(s.spin.get_digits(), 0u);
    EXPECT_DOUBLE_EQ(s.spin.property_climb_rate().get_value(), s.climb);
  }

  // The four frames, in order, with their labels near the left edge.
  std::vector<Glib::ustring> frames;
  // Children that are not frames are skipped, so the comparison below covers the order of the
  // frames alone.
  for (Gtk::Widget* child : d.get_content_area()->get_children()) {
    if (auto* frame = dynamic_cast<Gtk::Frame*>(child)) {
      frames.push_back(frame->get_label());
      float x = 0, y = 0;
      frame->get_label_align(x, y);
      EXPECT_FLOAT_EQ(x, 0.05f);
      EXPECT_FLOAT_EQ(y, 0.5f);
    }
  }
  EXPECT_EQ(frames, (std::vector<Glib::ustring>{"Identification", "Operational settings",
                                                "Alert settings", "Hardware"}));

  // Action buttons in order: Delete, Cancel, Apply.
  std::vector<Glib::ustring> buttons;
  // The cast is unchecked and relies on the action area holding nothing but buttons.
  for (Gtk::Widget* child : d.get_action_area()->get_children())
    buttons.push_back(static_cast<Gtk::Button*>(child)->get_label());
  EXPECT_EQ(buttons, (std::vector<Glib::ustring>{"Delete", "Cancel", "Apply"}));
  // The id -1 is kDeleteResponse. The looked-up widget is dereferenced, so a button has to be
  // registered under that id.
  EXPECT_EQ(d.get_response_for_widget(*d.get_widget_for_response(-1)), -1);
}

// Intervals in minutes and pressures are scaled down: 3600 s becomes 60 min and 95000 Pa becomes
// 95 kPa. The other numbers are shown as they come.
TEST(ConfigDialog, FillShowsTheDeviceInTheFormsUnits) {
  TervolanApplicationConfigDialog d;
  d.fill(kitchen(), true);
  EXPECT_EQ(d.device_id(), 7);
  EXPECT_EQ(d.mac_entry().get_text(), "01:23:45:67:89:ab");
  EXPECT_EQ(d.name_entry().get_text(), "Kitchen");
  EXPECT_EQ(d.descr_entry().get_text(), "by the window");
  EXPECT_EQ(d.update_interval_entry().get_value(), 300);
  EXPECT_EQ(d.measure_interval_entry().get_value(), 60);
  EXPECT_EQ(d.rescan_interval_entry().get_value(), 1);  // 90 s: whole minutes
  EXPECT_EQ(d.temperature_min_entry().get_value(), -5);
  EXPECT_EQ(d.temperature_max_entry().get_value(), 35);
  EXPECT_EQ(d.pressure_min_entry().get_value(), 95);
  EXPECT_EQ(d.pressure_max_entry().get_value(), 105);
  EXPECT_EQ(d.humidity_min_entry().get_value(), 20);
  EXPECT_EQ(d.humidity_max_entry().get_value(), 80);
  EXPECT_EQ(d.battery_min_entry().get_value(), 30);
  EXPECT_EQ(d.remind_interval_entry().get_value(), 60);
  EXPECT_TRUE(d.email_alerts_chkbtn().get_active());
  EXPECT_TRUE(d.alert_frame().get_sensitive());
  // The value can hold a fraction that the text does not show, so the text is checked separately.
  EXPECT_EQ(d.pressure_min_entry().get_text(), "95");
}

// The firmware number packs three parts as major * 10000 + minor * 100 + patch, so 10203 reads
// 1.2.3 and 20000 reads 2.0.0. Upgrade is enabled only for a number above the installed one: an
// equal or older one leaves it greyed. An unknown firmware shows no text and still allows 10300,
// but not 0, which offers nothing to install.
TEST(ConfigDialog, FirmwareTextAndUpgrade) {
  struct Case {
    std::optional<int> firmware;
    int upgrade;
    const char* text;
    bool sensitive;
  } cases[] = {
      {10203, 10300, "1.2.3", true},  {10203, 10203, "1.2.3", false},
      {20000, 0, "2.0.0", false},     {0, 0, "0.0.0", false},
      {std::nullopt, 0, "", false},   {std::nullopt, 10300, "", true},
      {10300, 10203, "1.3.0", false},
  };
  // Sharing one dialog makes the button go from enabled back to greyed between cases, so each fill
  // has to set its state afresh.
  TervolanApplicationConfigDialog d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TervolanDeviceConfig config = kitchen();
    config.firmware = c.firmware;
    config.firmware_upgrade = c.upgrade;
    d.fill(config, true);
    EXPECT_EQ(d.firmware_entry().get_text(), c.text);
    EXPECT_EQ(d.upgrade_btn().get_sensitive(), c.sensitive);
    EXPECT_EQ(d.firmware_upgrade(), c.upgrade);
  }
}

// Minutes are cut, not rounded: 59 s shows 0 and 90 s shows 1. An unknown -1 shows 0 as well, so
// what is displayed cannot tell it from a real zero. The last case lands exactly on the upper
// limit, 86400 / 60 = 1440.
TEST(ConfigDialog, IntervalsShownInWholeUnits) {
  struct Case {
    int seconds;
    double minutes;
  } cases[] = {{90, 1}, {-1, 0}, {59, 0}, {900, 15}, {86400, 1440}};
  TervolanApplicationConfigDialog d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    TervolanDeviceConfig config = kitchen();
    config.rescan_interval = c.seconds;
    config.thresholds.remind_interval = c.seconds;
    config.update_interval = c.seconds;
    d.fill(config, true);
    EXPECT_EQ(d.rescan_interval_entry().get_value(), c.minutes);
    EXPECT_EQ(d.remind_interval_entry().get_value(), c.minutes);
    // The update interval is shown in seconds, so nothing is divided, but its range still applies:
    // 86400 becomes 3600 and -1 becomes 0.
    EXPECT_EQ(d.update_interval_entry().get_value(), std::clamp(c.seconds, 0, 3600));
  }
}

TEST(ConfigDialog, WithoutThresholdsTheAlertFieldsAreGreyedAndLeftAlone) {
  TervolanApplicationConfigDialog d;
  // Neither the initial -100 nor the sample's -5, so a surviving 7 proves that the fill neither
  // reset nor overwrote the field.
  d.temperature_min_entry().set_value(7);
  d.email_alerts_chkbtn().set_active(true);
  d.fill(kitchen(), false);
  EXPECT_FALSE(d.alert_frame().get_sensitive());
  EXPECT_EQ(d.temperature_min_entry().get_value(), 7);
  // Still the initial value; a filled field would show 95.
  EXPECT_EQ(d.pressure_min_entry().get_value(), 0);
  EXPECT_TRUE(d.email_alerts_chkbtn().get_active());
  EXPECT_EQ(d.name_entry().get_text(), "Kitchen");  // the rest is filled as always
  // Whatever the alert fields show, Apply hands over no thresholds.
  EXPECT_FALSE(d.change().thresholds.has_value());
  // A later device on a server with thresholds offers them again.
  d.fill(kitchen(), true);
  // The earlier fill must not leave the frame greyed, and the 7 typed above now gives way to the
  // device's value.
  EXPECT_TRUE(d.alert_frame().get_sensitive());
  EXPECT_EQ(d.temperature_min_entry().get_value(), -5);
}

// Edits the form as a user would and checks the conversion back: 15 min gives 900 s, 2 min gives
// 120 s and 95.5 kPa gives 95500 Pa.
TEST(ConfigDialog, ChangeReadsTheFieldsInSecondsAndPascal) {
  TervolanApplicationConfigDialog d;
  d.fill(kitchen(), true);
  d.name_entry().set_text("");  // passed as typed, empty too
  d.descr_entry().set_text("shelf");
  d.update_interval_entry().set_value(120);
  d.measure_interval_entry().set_value(30);
  d.rescan_interval_entry().set_value(15);
  d.permanent_chkbtn().set_active(false);
  d.temperature_min_entry().set_value(-10);
  d.temperature_max_entry().set_value(40);
  // A fraction the field rounds in its text. Getting 95500 back shows that change() reads the
  // stored value and not the displayed digits.
  d.pressure_min_entry().set_value(95.5);
  d.pressure_max_entry().set_value(105);
  d.humidity_min_entry().set_value(10);
  d.humidity_max_entry().set_value(90);
  d.battery_min_entry().set_value(25);
  d.remind_interval_entry().set_value(2);
  d.email_alerts_chkbtn().set_active(false);

  TervolanDeviceChange c = d.change();
  EXPECT_EQ(c.id, 7);
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.description, "shelf");
  EXPECT_EQ(c.update_interval, 120);
  EXPECT_EQ(c.measure_interval, 30);
  EXPECT_EQ(c.rescan_interval, 900);
  EXPECT_FALSE(c.permanent);
  // Fatal on failure, because the lines below dereference the optional.
  ASSERT_TRUE(c.thresholds.has_value());
  EXPECT_EQ(c.thresholds->temperature_min, -10);
  EXPECT_EQ(c.thresholds->temperature_max, 40);
  EXPECT_EQ(c.thresholds->pressure_min, 95500);
  EXPECT_EQ(c.thresholds->pressure_max, 105000);
  EXPECT_EQ(c.thresholds->humidity_min, 10);
  EXPECT_EQ(c.thresholds->humidity_max, 90);
  EXPECT_EQ(c.thresholds->battery_min, 25);
  EXPECT_FALSE(c.thresholds->email_alerts);
  EXPECT_EQ(c.thresholds->remind_interval, 120);
}

// Apply right after a fill hands back what the server reported: intervals the server does not
// know stay unknown (-1, no message) and seconds that are not whole minutes are not cut.
TEST(ConfigDialog, UntouchedFieldsHandBackTheServersValues) {
  TervolanDeviceConfig config = kitchen();
  config.update_interval = -1;
  // Two and a half minutes, shown as 2; computing it back from the field would give 120.
  config.thresholds.remind_interval = 150;
  config.thresholds.pressure_min = 95500;  // shows as 96, still means 95.5 kPa
  TervolanApplicationConfigDialog d;
  d.fill(config, true);
  TervolanDeviceChange c = d.change();
  EXPECT_EQ(c.update_interval, -1);
  EXPECT_EQ(c.measure_interval, 60);
  EXPECT_EQ(c.rescan_interval, 90);
  ASSERT_TRUE(c.thresholds.has_value());
  EXPECT_EQ(c.thresholds->remind_interval, 150);
  // Pressure has no Filled record as the intervals do: the spin button's own value keeps the 95.5,
  // although its text is rounded.
  EXPECT_EQ(c.thresholds->pressure_min, 95500);
  EXPECT_EQ(c.thresholds->pressure_max, 105000);
  EXPECT_TRUE(c.permanent);

  // Once the user sets a field, its value counts, 0 included.
  d.update_interval_entry().set_value(10);
  // The unknown interval already showed 0, so setting 0 at once would change nothing and raise no
  // value-changed signal. Going through 10 turns the 0 into a real edit, which must then replace
  // the remembered -1.
  d.update_interval_entry().set_value(0);
  // Moves the field off the 1 it showed for 90 s, so the result is 2 * 60 = 120 and the remembered
  // 90 no longer counts.
  d.rescan_interval_entry().set_value(2);
  c = d.change();
  EXPECT_EQ(c.update_interval, 0);
  EXPECT_EQ(c.rescan_interval, 120);
}

// Calls response() directly with GTK ids to check their mapping, then closes the shown window to
// check that kDeleted is reported once and stays distinct from the Delete button's kDelete.
TEST(ConfigDialog, ResponsesAndWindowManagerClose) {
  TervolanApplicationConfigDialog d;
  std::vector<Response> seen;
  d.signal_typed_response().connect([&](Response r) { seen.push_back(r); });
  d.response(Gtk::RESPONSE_APPLY);
  d.response(-1);
  d.response(Gtk::RESPONSE_CANCEL);
  d.response(Gtk::RESPONSE_OK);  // not one of the form's answers: ignored
  EXPECT_EQ(seen, (std::vector<Response>{Response::kApply, Response::kDelete, Response::kCancel}));

  seen.clear();
  d.show();
  // close() does nothing on a window that is not realized, and it delivers the delete event later
  // from the main loop. Hence the dialog is shown and settled first, and settled again before the
  // result is checked.
  tervolan_test_settle(d);
  d.close();  // what the window manager's close button does
  tervolan_test_settle(d);
  EXPECT_EQ(seen, (std::vector<Response>{Response::kDeleted}));
}

TEST(ConfigDialog, UpgradeAndIdentifyCarryTheDevice) {
  TervolanApplicationConfigDialog d;
  d.fill(kitchen(), true);
  std::vector<std::pair<int, int>> upgrades, identifies;
  d.signal_upgrade().connect([&](int id, int fw) { upgrades.emplace_back(id, fw); });
  d.signal_identify().connect([&](int id, int s) { identifies.emplace_back(id, s); });
  // Enabled by the fill, as 10300 is above 10203. The signal carries the number to install, not
  // the one installed.
  d.upgrade_btn().clicked();
  EXPECT_EQ(upgrades, (std::vector<std::pair<int, int>>{{7, 10300}}));

  // A fill does not touch the duration, so the first click sends the initial 60.
  d.identify_btn().clicked();
  // Typed but not committed: the text counts as typed.
  d.identify_time_entry().set_text("120");
  d.identify_btn().clicked();
  // The leading digits count and the rest is dropped, giving 45.
  d.identify_time_entry().set_text("45x");
  d.identify_btn().clicked();
  EXPECT_EQ(identifies, (std::vector<std::pair<int, int>>{{7, 60}, {7, 120}, {7, 45}}));
}

// The names include the unit, which tells a screen reader user that rescan and remind are in
// minutes while update and measure are in seconds.
TEST(ConfigDialog, EveryInputHasAnAccessibleName) {
  TervolanApplicationConfigDialog d;
  struct Named {
    Gtk::Widget& widget;
    const char* name;
  } inputs[] = {
      {d.name_entry(), "Name"},
      {d.descr_entry(), "Description"},
      {d.update_interval_entry(), "Update interval (s)"},
      {d.measure_interval_entry(), "Measure interval (s)"},
      {d.rescan_interval_entry(), "Rescan interval (min)"},
      {d.permanent_chkbtn(), "Apply permanently"},
      {d.temperature_min_entry(), "Temperature min (°C)"},
      {d.temperature_max_entry(), "Temperature max (°C)"},
      {d.pressure_min_entry(), "Pressure min (kPa)"},
      {d.pressure_max_entry(), "Pressure max (kPa)"},
      {d.humidity_min_entry(), "Humidity min (%)"},
      {d.humidity_max_entry(), "Humidity max (%)"},
      {d.battery_min_entry(), "Battery min (%)"},
      {d.email_alerts_chkbtn(), "Email alerts"},
      {d.remind_interval_entry(), "Remind interval (min)"},
      {d.mac_entry(), "MAC address"},
      {d.firmware_entry(), "Firmware"},
      {d.upgrade_btn(), "Upgrade"},
      {d.identify_btn(), "Identify"},
      {d.identify_time_entry(), "Identify for (s)"},
  };
  for (const Named& n : inputs) EXPECT_EQ(n.widget.get_accessible()->get_name(), n.name);
  // The labels are tied to their inputs, so the relation names them too.
  auto relations = d.name_entry().get_accessible()->get_relation_set();
  auto labelled_by = relations->get_relation(Atk::RELATION_LABELLED_BY);
  // A missing relation comes back as a null pointer, so the test must stop here before using it.
  ASSERT_TRUE(labelled_by);
  ASSERT_EQ(labelled_by->get_target().size(), 1u);
}

// Checks only that a picture file was written; its content is not compared with anything.
TEST(ConfigDialog, Screenshot) {
  TervolanApplicationConfigDialog d;
  TervolanDeviceConfig config = kitchen();
  // 95.5 kPa, so that the picture includes a pressure rounded for display.
  config.thresholds.pressure_min = 95500;
  d.fill(config, true);
  std::string path = tervolan_test_screenshot(d, "gui-config-dialog");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(g_file_test(path.c_str(), G_FILE_TEST_EXISTS));
}

}  // namespace
