/*
 * Drives the server configuration dialog through its public accessors and real GTK signals, and
 * checks layout, ranges, number formatting, the form round trip, password visibility, responses
 * and accessible names. Tests of values fill the dialog or type into its fields, then read form()
 * and the change() derived from it. Those that need a real window show the dialog and pump the
 * main loop first, because the close event and the error box depend on it. Layout tests build the
 * dialog with and without the e-mail section, as that choice is fixed at construction.
 */
#include "client/gui/server_config_dialog.h"

#include <glibmm/main.h>
#include <gtest/gtest.h>
#include <gtkmm/messagedialog.h>

#include <clocale>
#include <string>
#include <vector>

#include "client/gui/gui_test_support.h"

namespace {

using Response = TervolanApplicationServerConfigDialog::Response;

// Follows the child order of the action area. The cast leaves out children that are not buttons.
std::vector<std::string> button_labels(Gtk::Dialog& dialog) {
  std::vector<std::string> labels;
  for (Gtk::Widget* child : dialog.get_action_area()->get_children())
    if (auto* button = dynamic_cast<Gtk::Button*>(child)) labels.push_back(button->get_label());
  return labels;
}

// Titles come from frames(), so this checks what the dialog reports; packed_frames() looks at the
// widgets really in place.
std::vector<std::string> frame_titles(TervolanApplicationServerConfigDialog& dialog) {
  std::vector<std::string> titles;
  for (Gtk::Frame* frame : dialog.frames()) titles.push_back(frame->get_label());
  return titles;
}

// The frames actually packed in the content area, in order.
std::vector<Gtk::Widget*> packed_frames(Gtk::Dialog& dialog) {
  std::vector<Gtk::Widget*> frames;
  for (Gtk::Widget* child : dialog.get_content_area()->get_children())
    if (dynamic_cast<Gtk::Frame*>(child)) frames.push_back(child);
  return frames;
}

TEST(ServerConfigDialog, LayoutWithAndWithoutEmail) {
  for (bool with_email : {false, true}) {
    SCOPED_TRACE(with_email ? "with e-mail" : "without e-mail");
    TervolanApplicationServerConfigDialog dialog(with_email);
    EXPECT_EQ(dialog.with_email(), with_email);
    EXPECT_EQ(dialog.get_title(), "Server Configuration");
    EXPECT_EQ(dialog.get_border_width(), 5u);
    int width = 0, height = 0;
    dialog.get_default_size(width, height);
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 100);
    EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Close", "Apply"}));

    std::vector<std::string> titles = {"Operational settings", "Change password"};
    // The e-mail frame belongs between the other two, hence index 1.
    if (with_email) titles.insert(titles.begin() + 1, "Email settings");
    EXPECT_EQ(frame_titles(dialog), titles);
    std::vector<Gtk::Widget*> expected_frames;
    for (Gtk::Frame* frame : dialog.frames()) expected_frames.push_back(frame);
    // Compares widget pointers, so frames() fails here if its hand-written order no longer matches
    // the packing order.
    EXPECT_EQ(packed_frames(dialog), expected_frames);
    for (Gtk::Frame* frame : dialog.frames()) {
      float xalign = 0, yalign = 0;
      frame->get_label_align(xalign, yalign);
      // GTK stores the alignment as a float, and 0.05 has no exact binary form, so the check
      // allows for rounding.
      EXPECT_FLOAT_EQ(xalign, 0.05f);
      EXPECT_FLOAT_EQ(yalign, 0.5f);
    }

    EXPECT_EQ(dialog.smtp_server_entry() != nullptr, with_email);
    EXPECT_EQ(dialog.email_from_entry() != nullptr, with_email);
    EXPECT_EQ(dialog.email_to_entry() != nullptr, with_email);
    if (with_email) {
      EXPECT_EQ(dialog.email_to_entry()->get_tooltip_text(),
                "Multiple comma-separated entries are allowed");
    }
    EXPECT_EQ(dialog.pass_entry1().get_tooltip_text(), "Leave empty to keep current");
    EXPECT_EQ(dialog.pass_entry2().get_tooltip_text(), "Leave empty to keep current");
    EXPECT_EQ(dialog.verbose_chkbtn().get_label(), "Verbose logging");
    // The toggle sits in the new-password row.
    EXPECT_EQ(dialog.pass_show_tglbtn().get_parent(), dialog.pass_entry1().get_parent());
  }
}

// Pins the initial texts and the adjustment settings. The lower ends differ on purpose: 1 for
// days, but 0 for minutes, so that a fraction such as 0.5 is accepted.
TEST(ServerConfigDialog, SpinButtonDefaultsAndRanges) {
  TervolanApplicationServerConfigDialog dialog(false);
  struct Case {
    Gtk::SpinButton* spin;
    const char* text;
    double min, max, step, page;
  } cases[] = {{&dialog.max_data_age_entry(), "14", 1, 65535, 1, 7},
               {&dialog.cron_interval_entry(), "60", 0, 65535, 1, 10}};
  for (const Case& c : cases) {
    double min = 0, max = 0, step = 0, page = 0;
    c.spin->get_range(min, max);
    c.spin->get_increments(step, page);
    EXPECT_EQ(c.spin->get_text(), c.text);
    EXPECT_EQ(min, c.min);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(page, c.page);
    // Zero digits means GTK alone would show no fraction; the dialog's output handler supplies it.
    EXPECT_EQ(c.spin->get_digits(), 0u);
  }
}

// Follows seconds from a configuration through the form to the shown text. 1209600 / 86400 is 14
// days, and 129600 / 86400 is 1.5 days, which must not be rounded on screen.
TEST(ServerConfigDialog, FillShowsDaysAndMinutes) {
  struct Case {
    gint64 max_data_age, cron_interval;
    const char* days_text;
    const char* minutes_text;
  } cases[] = {
      {1209600, 3600, "14", "60"},
      {1209600, 90, "14", "1"},  // minutes are whole: 90 s is 1 minute
      {129600, 60, "1.5", "1"},  // days keep their fraction
  };
  for (const Case& c : cases) {
    TervolanServerConfig config;
    config.max_data_age = c.max_data_age;
    config.cron_interval = c.cron_interval;
    TervolanServerConfigForm form(false);
    form.fill(config);
    TervolanApplicationServerConfigDialog dialog(false);
    dialog.fill(form);
    EXPECT_EQ(dialog.max_data_age_entry().get_text(), c.days_text) << c.max_data_age;
    EXPECT_EQ(dialog.cron_interval_entry().get_text(), c.minutes_text) << c.cron_interval;
  }
}

TEST(ServerConfigDialog, FractionsReachTheChange) {
  // As typed and committed (focus out), and as set by the owner; under a decimal-comma locale
  // too, as the window runs once GTK has set the user's locale.
  const std::string old_locale = setlocale(LC_NUMERIC, nullptr);
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    // setlocale() returns null when the system lacks the locale; that pass is then skipped rather
    // than failed.
    if (!setlocale(LC_NUMERIC, locale)) continue;
    SCOPED_TRACE(locale);
    TervolanApplicationServerConfigDialog dialog(false);
    dialog.max_data_age_entry().set_text("1.5");
    // update() commits the typed text to the button's value, as leaving the field would. Without
    // it form() would still read the initial 14.
    dialog.max_data_age_entry().update();
    dialog.cron_interval_entry().set_text("0.5");
    dialog.cron_interval_entry().update();
    TervolanServerConfigChange change = dialog.form().change();
    // 1.5 days * 86400 is 129600 seconds, and 0.5 minutes * 60 is 30 seconds.
    EXPECT_EQ(change.max_data_age, 129600);
    EXPECT_EQ(change.cron_interval, 30);
    EXPECT_EQ(dialog.max_data_age_entry().get_text(), "1.5");
    EXPECT_EQ(dialog.cron_interval_entry().get_text(), "0.5");
    // A shown fraction survives a later commit of the text (focus passing through the field).
    dialog.max_data_age_entry().update();
    // Had the field shown "2" for 1.5, the second commit would have turned the value into 2 days,
    // 172800 seconds.
    EXPECT_EQ(dialog.form().change().max_data_age, 129600);
  }
  // The locale belongs to the whole process, so later tests would inherit it. The old name was
  // kept as a string copy because a later setlocale() call may overwrite the returned buffer.
  setlocale(LC_NUMERIC, old_locale.c_str());
}

// The input form carries e-mail texts in both passes. Without the section, the dialog has nowhere
// to put them, so they must come back empty and the change must not claim an e-mail section.
TEST(ServerConfigDialog, FormRoundTripAndEmailSection) {
  for (bool with_email : {false, true}) {
    SCOPED_TRACE(with_email ? "with e-mail" : "without e-mail");
    TervolanServerConfigForm in(with_email);
    in.days = 30;
    in.minutes = 15;
    in.static_root = "/srv/www";
    in.verbose = true;
    in.password1 = "new";
    in.password2 = "new";
    in.smtp_server = "127.0.0.1";
    in.email_from = "tervolan@localhost";
    in.email_to = "a@localhost,b@localhost";
    TervolanApplicationServerConfigDialog dialog(with_email);
    dialog.fill(in);
    TervolanServerConfigForm out = dialog.form();
    EXPECT_EQ(out.email_section, with_email);
    EXPECT_EQ(out.days, 30);
    EXPECT_EQ(out.minutes, 15);
    EXPECT_EQ(out.static_root, "/srv/www");
    EXPECT_TRUE(out.verbose);
    EXPECT_EQ(out.password1, "new");
    EXPECT_EQ(out.password2, "new");
    EXPECT_EQ(out.smtp_server, with_email ? "127.0.0.1" : "");
    EXPECT_EQ(out.email_from, with_email ? "tervolan@localhost" : "");
    EXPECT_EQ(out.email_to, with_email ? "a@localhost,b@localhost" : "");
    TervolanServerConfigChange change = out.change();
    // 30 days are 2592000 seconds and 15 minutes are 900 seconds, both whole, so exact comparison
    // is fine.
    EXPECT_EQ(change.max_data_age, 30 * 86400);
    EXPECT_EQ(change.cron_interval, 15 * 60);
    EXPECT_EQ(change.email_section, with_email);
  }
}

// One toggle governs both fields, and switching it off again must restore the hidden state and the
// "Show" label.
TEST(ServerConfigDialog, ShowRevealsBothPasswords) {
  TervolanApplicationServerConfigDialog dialog(true);
  EXPECT_FALSE(dialog.pass_entry1().get_visibility());
  EXPECT_FALSE(dialog.pass_entry2().get_visibility());
  dialog.pass_show_tglbtn().set_active(true);
  EXPECT_TRUE(dialog.pass_entry1().get_visibility());
  EXPECT_TRUE(dialog.pass_entry2().get_visibility());
  EXPECT_EQ(dialog.pass_show_tglbtn().get_label(), "Hide");
  dialog.pass_show_tglbtn().set_active(false);
  EXPECT_FALSE(dialog.pass_entry1().get_visibility());
  EXPECT_FALSE(dialog.pass_entry2().get_visibility());
  EXPECT_EQ(dialog.pass_show_tglbtn().get_label(), "Show");
}

TEST(ServerConfigDialog, TypedResponses) {
  TervolanApplicationServerConfigDialog dialog(false);
  std::vector<Response> seen;
  dialog.signal_typed_response().connect([&](Response r) { seen.push_back(r); });
  dialog.response(Gtk::RESPONSE_APPLY);
  dialog.response(Gtk::RESPONSE_CLOSE);
  dialog.response(Gtk::RESPONSE_OK);  // not one of the dialog's: ignored
  // The close event is addressed to the underlying GDK window, which exists only once the dialog
  // has been realized; showing and pumping must therefore come before it.
  dialog.show();
  tervolan_test_pump();
  tervolan_test_send_delete(dialog);
  EXPECT_EQ(seen, (std::vector<Response>{Response::kApply, Response::kClose, Response::kDeleted}));
  // After a close the widget must still exist, merely hidden, because the C++ object on the stack
  // goes on using it.
  ASSERT_NE(dialog.gobj(), nullptr);
  EXPECT_FALSE(dialog.get_visible());
}

// show_password_mismatch() blocks until the box is answered, so a timer set up beforehand has to
// inspect and close it. The findings are copied into locals, since the box no longer exists once
// the call returns.
TEST(ServerConfigDialog, PasswordMismatchBoxIsModalAndClosed) {
  TervolanApplicationServerConfigDialog dialog(false);
  dialog.show();
  tervolan_test_pump();
  std::string text;
  bool modal = false, destroy_with_parent = false;
  std::vector<std::string> buttons;
  // Close the box from the nested loop it runs, once it is up.
  sigc::connection poll = Glib::signal_timeout().connect(
      [&] {
        for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
          auto* box = dynamic_cast<Gtk::MessageDialog*>(window);
          // Only a mapped message box belonging to this dialog counts; other toplevels, the dialog
          // among them, are passed over.
          if (!box || box->get_transient_for() != &dialog || !box->get_mapped()) continue;
          text = box->property_text().get_value();
          modal = box->get_modal();
          destroy_with_parent = box->get_destroy_with_parent();
          buttons = button_labels(*box);
          box->response(Gtk::RESPONSE_CLOSE);
          // False removes the timer after the box has been answered; true below keeps it polling
          // at 20 ms intervals until the box is up.
          return false;
        }
        return true;
      },
      20);
  dialog.show_password_mismatch();
  // The lambda refers to locals of this test, so the timer must not outlive them.
  poll.disconnect();
  EXPECT_EQ(text, "Password do not match");
  EXPECT_TRUE(modal);
  EXPECT_TRUE(destroy_with_parent);
  // GTK's ready-made Close button carries a mnemonic underscore, unlike the dialog's own "Close".
  EXPECT_EQ(buttons, std::vector<std::string>{"_Close"});
  for (Gtk::Window* window : Gtk::Window::list_toplevels())
    EXPECT_EQ(dynamic_cast<Gtk::MessageDialog*>(window), nullptr) << "the box is gone";
  EXPECT_TRUE(dialog.get_visible()) << "the dialog stays open";
}

// Row labels end in a colon on screen, but the accessible names come without it. The check button
// and the toggle are named by their own text. The dialog needs the e-mail section here, because
// its three accessors return null otherwise and the loop dereferences them.
TEST(ServerConfigDialog, EveryInputIsNamedByItsLabel) {
  TervolanApplicationServerConfigDialog dialog(true);
  struct Case {
    Gtk::Widget* input;
    const char* name;
  } cases[] = {{&dialog.max_data_age_entry(), "Maximum data age (days)"},
               {&dialog.cron_interval_entry(), "Cron interval (min)"},
               {&dialog.static_root_entry(), "REST static root"},
               {&dialog.verbose_chkbtn(), "Verbose logging"},
               {dialog.smtp_server_entry(), "SMTP server"},
               {dialog.email_from_entry(), "From email"},
               {dialog.email_to_entry(), "To email(s)"},
               {&dialog.pass_entry1(), "New password"},
               {&dialog.pass_entry2(), "Repeat password"},
               {&dialog.pass_show_tglbtn(), "Show"}};
  for (const Case& c : cases) EXPECT_EQ(tervolan_test_accessible_name(*c.input), c.name);
}

// Covers both formats: 14, 65535 and 0 are whole and get no decimal point, while 1.5 and 0.5 keep
// their fraction.
TEST(ServerConfigDialog, SpinValueText) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{14, "14"}, {1.5, "1.5"}, {0.5, "0.5"}, {65535, "65535"}, {0, "0"}};
  for (const Case& c : cases) EXPECT_EQ(tervolan_spin_value_text(c.value), c.text);
}

// Renders both layouts with sample values. The e-mail texts are set in both passes, though fill()
// ignores them when the section is absent. Each layout has its own picture name, so one does not
// overwrite the other.
TEST(ServerConfigDialog, Screenshots) {
  for (bool with_email : {false, true}) {
    TervolanApplicationServerConfigDialog dialog(with_email);
    TervolanServerConfigForm form(with_email);
    form.days = 14;
    form.minutes = 60;
    form.static_root = "www";
    form.smtp_server = "mail.example.org";
    form.email_from = "tervolan@example.org";
    form.email_to = "ops@example.org, lab@example.org";
    dialog.fill(form);
    dialog.show();
    EXPECT_FALSE(tervolan_test_screenshot(dialog, with_email ? "gui-server-config-dialog"
                                                             : "gui-server-config-dialog-no-email")
                     .empty());
  }
}

}  // namespace
