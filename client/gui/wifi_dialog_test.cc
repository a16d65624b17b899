/*
 * Checks the WiFi dialog on its own, with no window or server behind it. The tests drive it
 * through its entries, toggles and GTK response ids and read back the state of Apply, the typed
 * responses and the accessible names. The last test only takes pictures, one for each state of the
 * own-login box.
 */
#include "client/gui/wifi_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <vector>

#include "client/gui/gui_test_support.h"

namespace {

using Response = TervolanApplicationWifiSetupDialog::Response;

// Finds the button by its response id, which also proves that Apply is wired to RESPONSE_APPLY.
bool apply_enabled(TervolanApplicationWifiSetupDialog& d) {
  return d.get_widget_for_response(Gtk::RESPONSE_APPLY)->get_sensitive();
}

TEST(WifiDialog, CreationState) {
  TervolanApplicationWifiSetupDialog d;
  EXPECT_EQ(d.get_title(), "WiFi Setup");
  EXPECT_EQ(d.get_border_width(), 5u);
  int w = 0, h = 0;
  d.get_default_size(w, h);
  EXPECT_EQ(w, 350);
  EXPECT_EQ(h, 100);
  EXPECT_FALSE(apply_enabled(d));
  EXPECT_FALSE(d.pass_entry().get_visibility());
  EXPECT_FALSE(d.pass_store_chkbtn().get_active());
  EXPECT_EQ(d.pass_store_chkbtn().get_label(), "Remember the password");
  EXPECT_EQ(d.pass_show_tglbtn().get_label(), "Show");
  // By default the sensor gets a sensor login of its own, not the person's.
  EXPECT_FALSE(d.own_login_chkbtn().get_active());
  EXPECT_EQ(d.own_login_chkbtn().get_label(), "Give the sensor my own login");
  EXPECT_TRUE(d.own_login_chkbtn().get_visible());
  std::vector<Glib::ustring> buttons;
  // The action area holds only the buttons added with add_button(), so the cast in the loop holds,
  // and they come in the order they were added.
  for (Gtk::Widget* child : d.get_action_area()->get_children())
    buttons.push_back(static_cast<Gtk::Button*>(child)->get_label());
  EXPECT_EQ(buttons, (std::vector<Glib::ustring>{"Close", "Apply"}));
}

// Apply needs both fields, whichever is typed first and whichever was loaded from the settings.
TEST(WifiDialog, ApplyOnlyWithBothFields) {
  // The last row pins down that a space is enough for a name: the dialog looks for empty text, not
  // for blank text.
  struct Case {
    const char* ssid;
    const char* pass;
    bool enabled;
  } cases[] = {
      {"", "", false},          {"home", "", false}, {"", "secret", false},
      {"home", "secret", true}, {" ", "x", true},
  };
  // One dialog serves all rows, so each row also starts from what the row before left in the
  // fields.
  TervolanApplicationWifiSetupDialog d;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ssid) + "/" + c.pass);
    d.ssid_entry().set_text(c.ssid);
    d.pass_entry().set_text(c.pass);
    EXPECT_EQ(apply_enabled(d), c.enabled);
    // The same pair set the other way round ends the same.
    d.pass_entry().set_text("");
    // Both fields are emptied first, so that Apply has to come back through the password-then-name
    // order.
    d.ssid_entry().set_text("");
    d.pass_entry().set_text(c.pass);
    d.ssid_entry().set_text(c.ssid);
    EXPECT_EQ(apply_enabled(d), c.enabled);
  }
  // Emptying one field again takes Apply away.
  d.ssid_entry().set_text("home");
  d.pass_entry().set_text("secret");
  ASSERT_TRUE(apply_enabled(d));
  d.pass_entry().delete_text(0, -1);
  EXPECT_FALSE(apply_enabled(d));
  // While the sensor's login is on its way, Apply stays off whatever is typed.
  d.pass_entry().set_text("secret");
  d.set_busy(true);
  EXPECT_FALSE(apply_enabled(d));
  // Typing runs update_buttons() again, and the busy flag still has to win.
  d.ssid_entry().set_text("home2");
  EXPECT_FALSE(apply_enabled(d));
  // Apply returns without further typing, since set_busy() looks at the fields again and finds
  // "home2" and "secret".
  d.set_busy(false);
  EXPECT_TRUE(apply_enabled(d));
}

TEST(WifiDialog, ShowToggleRevealsThePassword) {
  TervolanApplicationWifiSetupDialog d;
  d.pass_show_tglbtn().set_active(true);
  EXPECT_EQ(d.pass_show_tglbtn().get_label(), "Hide");
  EXPECT_TRUE(d.pass_entry().get_visibility());
  d.pass_show_tglbtn().set_active(false);
  EXPECT_EQ(d.pass_show_tglbtn().get_label(), "Show");
  EXPECT_FALSE(d.pass_entry().get_visibility());
}

TEST(WifiDialog, ResponsesAndAccessibleNames) {
  TervolanApplicationWifiSetupDialog d;
  std::vector<Response> seen;
  d.signal_typed_response().connect([&](Response r) { seen.push_back(r); });
  d.response(Gtk::RESPONSE_APPLY);
  d.response(Gtk::RESPONSE_CLOSE);
  // RESPONSE_OK is not in the dialog's table, so four responses and a close leave three entries in
  // `seen`, not four.
  d.response(Gtk::RESPONSE_OK);
  // GTK ignores close() on an unrealized window and delivers the delete event from the main loop,
  // hence the show and the settling on both sides.
  d.show();
  tervolan_test_settle(d);
  d.close();
  tervolan_test_settle(d);
  EXPECT_EQ(seen, (std::vector<Response>{Response::kApply, Response::kClose, Response::kDeleted}));

  EXPECT_EQ(d.ssid_entry().get_accessible()->get_name(), "Network name");
  EXPECT_EQ(d.pass_entry().get_accessible()->get_name(), "Password");
  // The buttons get no such name from labelled_row(); GTK takes the name of a button from its
  // label.
  EXPECT_EQ(d.pass_store_chkbtn().get_accessible()->get_name(), "Remember the password");
  EXPECT_EQ(d.pass_show_tglbtn().get_accessible()->get_name(), "Show");
  EXPECT_EQ(d.own_login_chkbtn().get_accessible()->get_name(), "Give the sensor my own login");
}

TEST(WifiDialog, Screenshot) {
  TervolanApplicationWifiSetupDialog d;
  d.ssid_entry().set_text("home-network");
  d.pass_entry().set_text("secret");
  ASSERT_FALSE(tervolan_test_screenshot(d, "gui-wifi-dialog").empty());
  d.own_login_chkbtn().set_active(true);
  // The check mark is drawn in over a short transition: let it finish.
  for (gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC / 2; g_get_monotonic_time() < end;) {
    while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
    // Pauses ten milliseconds between rounds, so the half second is not spent spinning.
    g_usleep(10000);
  }
  ASSERT_FALSE(tervolan_test_screenshot(d, "gui-wifi-dialog-own-login").empty());
}

}  // namespace
