// TervolanApplicationWifiSetupDialog: asks for the WiFi network name and password that the USB
// link hands to a sensor, and whether the sensor gets the person's own login instead of a sensor
// login of its own. Apply is offered only when both are filled in; the owner loads the stored
// values before showing it and acts on the typed response.
#pragma once

#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/togglebutton.h>

#include "client/gui/typed_dialog.h"

// The answers, all emitted by signal_typed_response(); kDeleted is a window-manager close (the
// owner then drops the dialog).
enum class TervolanWifiSetupDialogResponse { kApply, kClose, kDeleted };

class TervolanApplicationWifiSetupDialog
    : public TervolanTypedDialog<Gtk::Dialog, TervolanWifiSetupDialogResponse> {
 public:
  using Response = TervolanWifiSetupDialogResponse;

  // Builds the form with Apply disabled and shows its children; the owner shows the dialog.
  TervolanApplicationWifiSetupDialog();

  // Enables Apply exactly when both the network name and the password are non-empty.
  void update_buttons();

  // The network name.
  Gtk::Entry& ssid_entry() { return ssid_entry_; }
  // The password, hidden unless the Show toggle is down.
  Gtk::Entry& pass_entry() { return pass_entry_; }
  // "Remember the password", off at creation.
  Gtk::CheckButton& pass_store_chkbtn() { return pass_store_chkbtn_; }
  // "Give the sensor my own login", off at creation: by default the sensor gets a sensor login
  // of its own from the server, which can post readings and nothing else.
  Gtk::CheckButton& own_login_chkbtn() { return own_login_chkbtn_; }
  // While the sensor's login is fetched, Apply is off whatever the fields hold.
  void set_busy(bool busy);
  // "Show" / "Hide": reveals the password while down.
  Gtk::ToggleButton& pass_show_tglbtn() { return pass_show_tglbtn_; }

 private:
  void on_pass_show_tglbtn_toggled();

  Gtk::Entry ssid_entry_, pass_entry_;
  Gtk::CheckButton pass_store_chkbtn_, own_login_chkbtn_;
  bool busy_ = false;
  Gtk::ToggleButton pass_show_tglbtn_;
  Gtk::Button* apply_btn_ = nullptr;  // owned by the action area
};
