// The Server > Connection dialog: where and as whom the client reaches the server (address, port,
// user name, password), and the button that starts a LAN scan for it. A passive form: the owner
// fills the fields from the settings and acts on the typed response.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/togglebutton.h>

#include "client/gui/typed_dialog.h"

// What the person asked for: Apply, Close, Scan LAN, or the window manager closed the dialog
// (it is then hidden, and the owner drops it).
enum class TervolanConnectionDialogResponse { kApply, kClose, kScanLan, kDeleted };

class TervolanApplicationConnectionDialog
    : public TervolanTypedDialog<Gtk::Dialog, TervolanConnectionDialogResponse> {
 public:
  using Response = TervolanConnectionDialogResponse;

  // The GTK response id of the Scan LAN button.
  static constexpr int kScanLanResponseId = -2;

  // Builds the dialog with its fields and buttons, all shown (the dialog itself is not).
  TervolanApplicationConnectionDialog();

  // The server's address: a host name or an IP address.
  Gtk::Entry& host_entry() { return host_entry_; }
  // The server's port, 1 to 65535 (initially 8080).
  Gtk::SpinButton& port_entry() { return port_entry_; }
  // The user name.
  Gtk::Entry& user_entry() { return user_entry_; }
  // The password; its text is hidden unless "Show" is active.
  Gtk::Entry& pass_entry() { return pass_entry_; }
  // The "Show"/"Hide" toggle of the password.
  Gtk::ToggleButton& pass_show_tglbtn() { return pass_show_tglbtn_; }
  // The "Scan LAN" button.
  Gtk::Button& scan_btn() { return *scan_btn_; }
  // The owner makes Scan LAN insensitive while a scan started from it runs.
  void set_scan_sensitive(bool sensitive) { scan_btn_->set_sensitive(sensitive); }

 private:
  void on_pass_show_tglbtn_toggled();
  // One row: the label (not expanding) and its input (expanding), the label tied to the input.
  void add_row(Gtk::Box& row, Gtk::Label& label, Gtk::Widget& input);

  Gtk::Box host_row_{Gtk::ORIENTATION_HORIZONTAL, 20};
  Gtk::Box port_row_{Gtk::ORIENTATION_HORIZONTAL, 20};
  Gtk::Box user_row_{Gtk::ORIENTATION_HORIZONTAL, 20};
  Gtk::Box pass_row_{Gtk::ORIENTATION_HORIZONTAL, 20};
  Gtk::Label host_label_{"Address:"};
  Gtk::Label port_label_{"Port:"};
  Gtk::Label user_label_{"Username:"};
  Gtk::Label pass_label_{"Password:"};
  Gtk::Entry host_entry_;
  Gtk::SpinButton port_entry_;
  Gtk::Entry user_entry_;
  Gtk::Entry pass_entry_;
  Gtk::ToggleButton pass_show_tglbtn_{"Show"};
  Gtk::Button* apply_btn_ = nullptr;  // owned by the dialog's action area
  Gtk::Button* scan_btn_ = nullptr;   // owned by the dialog's action area
};
