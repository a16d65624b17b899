/*
 * Builds a form of four labelled rows and its action buttons, and translates GTK response ids into
 * typed answers through the table given to the base class. The constructor fills the rows through
 * add_row, packs them in order, then adds the buttons. After that the only behaviour here is the
 * password toggle, whose state sets both its own label and the password's visibility.
 */
#include "client/gui/connection_dialog.h"

#include <gtkmm/adjustment.h>

#include "client/gui/accessible_label.h"

// An id that is not in this table produces no typed response, so a new button needs an entry here
// as well.
TervolanApplicationConnectionDialog::TervolanApplicationConnectionDialog()
    : TervolanTypedDialog({{Gtk::RESPONSE_APPLY, Response::kApply},
                           {Gtk::RESPONSE_CLOSE, Response::kClose},
                           {kScanLanResponseId, Response::kScanLan},
                           {Gtk::RESPONSE_DELETE_EVENT, Response::kDeleted}}),
      port_entry_(Gtk::Adjustment::create(8080, 1, 65535, 1, 10, 0), 0.001, 0) {
  set_title("Server Connection");
  set_border_width(5);
  set_default_size(300, 100);

  // Typing is limited to numeric input; the range is applied when the text is committed, so 70000
  // becomes 65535.
  port_entry_.set_numeric(true);
  pass_entry_.set_visibility(false);
  pass_entry_.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);

  Gtk::Box* content = get_content_area();
  content->set_spacing(10);
  add_row(host_row_, host_label_, host_entry_);
  add_row(port_row_, port_label_, port_entry_);
  add_row(user_row_, user_label_, user_entry_);
  add_row(pass_row_, pass_label_, pass_entry_);
  pass_row_.pack_end(pass_show_tglbtn_, true, true);
  for (Gtk::Box* row : {&host_row_, &port_row_, &user_row_, &pass_row_})
    content->pack_start(*row, false, false);

  add_button("Close", Gtk::RESPONSE_CLOSE);
  apply_btn_ = add_button("Apply", Gtk::RESPONSE_APPLY);
  scan_btn_ = add_button("Scan LAN", kScanLanResponseId);
  // Enter in any field applies, as in other GNOME forms.
  set_default_response(Gtk::RESPONSE_APPLY);
  for (Gtk::Entry* entry :
       {&host_entry_, static_cast<Gtk::Entry*>(&port_entry_), &user_entry_, &pass_entry_})
    entry->set_activates_default(true);

  pass_show_tglbtn_.signal_toggled().connect(
      sigc::mem_fun(*this, &TervolanApplicationConnectionDialog::on_pass_show_tglbtn_toggled));
  show_all_children();
}

void TervolanApplicationConnectionDialog::add_row(Gtk::Box& row, Gtk::Label& label,
                                                  Gtk::Widget& input) {
  tervolan_label_input(label, input);
  row.pack_start(label, false, false);
  row.pack_start(input, true, true);
}

void TervolanApplicationConnectionDialog::on_pass_show_tglbtn_toggled() {
  // Both settings follow the toggle's state instead of flipping their own, so they cannot drift
  // apart.
  const bool show = pass_show_tglbtn_.get_active();
  pass_show_tglbtn_.set_label(show ? "Hide" : "Show");
  pass_entry_.set_visibility(show);
}
