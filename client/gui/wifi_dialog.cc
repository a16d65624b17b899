/*
 * Builds the form for a network name and a password and keeps its Apply button in step with what
 * is typed. The changed signals of both entries and set_busy() end in update_buttons(), which
 * decides after construction whether Apply can be pressed. The Show toggle affects how the
 * password is displayed and its own label, nothing else. Answers leave through the response table
 * handed to the base class.
 */
#include "client/gui/wifi_dialog.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>

namespace {

// A row led by a label that names `input` for screen readers.
Gtk::Box& labelled_row(Gtk::Box& content, const char* text, const char* name, Gtk::Entry& input) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 20));
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_mnemonic_widget(input);
  input.get_accessible()->set_name(name);
  row->pack_start(*label, false, false);
  row->pack_start(input, true, true);
  content.pack_start(*row, false, false);
  // Returned so that the caller can add to the row, as the password row does with its Show button.
  return *row;
}

}  // namespace

TervolanApplicationWifiSetupDialog::TervolanApplicationWifiSetupDialog()
    : TervolanTypedDialog({{Gtk::RESPONSE_APPLY, Response::kApply},
                           {Gtk::RESPONSE_CLOSE, Response::kClose},
                           {Gtk::RESPONSE_DELETE_EVENT, Response::kDeleted}}),
      pass_store_chkbtn_("Remember the password"),
      own_login_chkbtn_("Give the sensor my own login"),
      pass_show_tglbtn_("Show") {
  set_title("WiFi Setup");
  set_border_width(5);
  set_default_size(350, 100);

  Gtk::Box* content = get_content_area();
  content->set_spacing(10);
  labelled_row(*content, "Network name:", "Network name", ssid_entry_);
  pass_entry_.set_visibility(false);
  pass_entry_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  Gtk::Box& pass_row = labelled_row(*content, "Password:", "Password", pass_entry_);
  pass_row.pack_end(pass_show_tglbtn_, true, true);
  pass_store_chkbtn_.set_active(false);
  content->pack_start(pass_store_chkbtn_, false, false);
  own_login_chkbtn_.set_active(false);
  own_login_chkbtn_.get_accessible()->set_name("Give the sensor my own login");
  own_login_chkbtn_.set_tooltip_text(
      "Off: the server makes a sensor login for this sensor, which can post readings and nothing "
      "else. On: the sensor posts with your own user and password.");
  content->pack_start(own_login_chkbtn_, false, false);

  add_button("Close", Gtk::RESPONSE_CLOSE);
  apply_btn_ = add_button("Apply", Gtk::RESPONSE_APPLY);
  // Both entries start empty and no changed signal has fired yet, so the first state is set by
  // hand.
  apply_btn_->set_sensitive(false);

  // Connected only once apply_btn_ is set, because update_buttons() dereferences it.
  ssid_entry_.signal_changed().connect(
      sigc::mem_fun(*this, &TervolanApplicationWifiSetupDialog::update_buttons));
  pass_entry_.signal_changed().connect(
      sigc::mem_fun(*this, &TervolanApplicationWifiSetupDialog::update_buttons));
  pass_show_tglbtn_.signal_toggled().connect(
      sigc::mem_fun(*this, &TervolanApplicationWifiSetupDialog::on_pass_show_tglbtn_toggled));

  show_all_children();
}

void TervolanApplicationWifiSetupDialog::update_buttons() {
  // Only emptiness counts: a single space as the name with "x" as the password enables Apply.
  apply_btn_->set_sensitive(!busy_ && !ssid_entry_.get_text().empty() &&
                            !pass_entry_.get_text().empty());
}

void TervolanApplicationWifiSetupDialog::set_busy(bool busy) {
  // Kept as a flag, not just a greyed button, so that typing during the wait cannot enable Apply
  // again.
  busy_ = busy;
  update_buttons();
}

void TervolanApplicationWifiSetupDialog::on_pass_show_tglbtn_toggled() {
  bool show = pass_show_tglbtn_.get_active();
  pass_show_tglbtn_.set_label(show ? "Hide" : "Show");
  pass_entry_.set_visibility(show);
}
