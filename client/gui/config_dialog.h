// TervolanApplicationConfigDialog: the form that shows one device's configuration (name,
// description, intervals, alert thresholds, MAC and firmware) and hands the user's choice to its
// owner: Apply with the change read back in the core's units, Delete, Cancel, and the Upgrade and
// Identify buttons. It sends no request itself.
#pragma once

#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/frame.h>
#include <gtkmm/spinbutton.h>

#include <optional>
#include <string>

#include "client/core/device_config.h"
#include "client/gui/typed_dialog.h"
#include "common/threshold_settings.h"

// What Apply hands over: the properties and interval messages of one device change.
struct TervolanDeviceChange {
  int id = 0;
  std::string name;
  std::string description;
  int update_interval = -1;  // seconds; -1: unknown to the server and left untouched
  int measure_interval = -1;
  int rescan_interval = -1;
  bool permanent = false;
  // Pa and seconds; present only while the alert settings are offered (API above 2).
  std::optional<TervolanThresholdSettings> thresholds;
};

// The dialog's answers; kDeleted is a window-manager close. All four are emitted by
// signal_typed_response().
enum class TervolanConfigDialogResponse { kApply, kDelete, kCancel, kDeleted };

class TervolanApplicationConfigDialog
    : public TervolanTypedDialog<Gtk::Dialog, TervolanConfigDialogResponse> {
 public:
  using Response = TervolanConfigDialogResponse;
  // The GTK response id of the "Delete" button.
  static constexpr int kDeleteResponse = -1;

  // Builds the form and shows its children; the owner shows the dialog.
  TervolanApplicationConfigDialog();

  // Upgrade clicked: the device id and the firmware number to install.
  sigc::signal<void(int, int)>& signal_upgrade() { return upgrade_; }
  // Identify clicked: the device id and the duration in seconds, as typed.
  sigc::signal<void(int, int)>& signal_identify() { return identify_; }

  // Shows a device's configuration; the alert settings are filled and offered only with
  // `thresholds` (the server speaks API 3), otherwise greyed out and left as they were.
  void fill(const TervolanDeviceConfig& config, bool thresholds);
  // The change Apply asks for, read from the fields in seconds and pascal.
  TervolanDeviceChange change() const;

  // The device shown (0 before the first fill).
  int device_id() const { return device_id_; }
  void set_device_id(int id) { device_id_ = id; }
  // The firmware number Upgrade installs.
  int firmware_upgrade() const { return firmware_upgrade_; }
  void set_firmware_upgrade(int firmware) { firmware_upgrade_ = firmware; }

  // The fields, named as the form's parts.
  Gtk::Entry& name_entry() { return name_entry_; }
  Gtk::Entry& descr_entry() { return descr_entry_; }
  Gtk::SpinButton& update_interval_entry() { return update_interval_entry_; }
  Gtk::SpinButton& measure_interval_entry() { return measure_interval_entry_; }
  Gtk::SpinButton& rescan_interval_entry() { return rescan_interval_entry_; }
  Gtk::CheckButton& permanent_chkbtn() { return permanent_chkbtn_; }
  Gtk::Frame& alert_frame() { return alert_frame_; }
  Gtk::SpinButton& temperature_min_entry() { return temperature_min_entry_; }
  Gtk::SpinButton& temperature_max_entry() { return temperature_max_entry_; }
  Gtk::SpinButton& pressure_min_entry() { return pressure_min_entry_; }
  Gtk::SpinButton& pressure_max_entry() { return pressure_max_entry_; }
  Gtk::SpinButton& humidity_min_entry() { return humidity_min_entry_; }
  Gtk::SpinButton& humidity_max_entry() { return humidity_max_entry_; }
  Gtk::SpinButton& battery_min_entry() { return battery_min_entry_; }
  Gtk::SpinButton& remind_interval_entry() { return remind_interval_entry_; }
  Gtk::CheckButton& email_alerts_chkbtn() { return email_alerts_chkbtn_; }
  Gtk::Entry& mac_entry() { return mac_entry_; }
  Gtk::Entry& firmware_entry() { return firmware_entry_; }
  Gtk::Button& upgrade_btn() { return upgrade_btn_; }
  Gtk::Button& identify_btn() { return identify_btn_; }
  Gtk::SpinButton& identify_time_entry() { return identify_time_entry_; }

 private:
  // What a fill put into an interval field, so that an untouched field hands back the server's
  // own value (an unknown -1 stays unknown, 90 s is not cut to the 60 s its minutes show).
  struct Filled {
    bool valid = false;  // filled and not set by the user since
    int seconds = -1;
  };
  static void set_seconds(Gtk::SpinButton& spin, int seconds, int scale, Filled& filled);
  static int seconds_of(const Gtk::SpinButton& spin, int scale, const Filled& filled);

  void fill_fields(const TervolanDeviceConfig& config, bool thresholds);
  void on_upgrade_btn_clicked();
  void on_identify_btn_clicked();

  int device_id_ = 0;
  int firmware_upgrade_ = 0;
  bool filling_ = false;  // a fill, not the user, is setting the fields
  Filled update_filled_, measure_filled_, rescan_filled_, remind_filled_;

  Gtk::Entry name_entry_, descr_entry_;
  Gtk::SpinButton update_interval_entry_, measure_interval_entry_, rescan_interval_entry_;
  Gtk::CheckButton permanent_chkbtn_;
  Gtk::Frame alert_frame_;
  Gtk::SpinButton temperature_min_entry_, temperature_max_entry_;
  Gtk::SpinButton pressure_min_entry_, pressure_max_entry_;
  Gtk::SpinButton humidity_min_entry_, humidity_max_entry_;
  Gtk::SpinButton battery_min_entry_, remind_interval_entry_;
  Gtk::CheckButton email_alerts_chkbtn_;
  Gtk::Entry mac_entry_, firmware_entry_;
  Gtk::Button upgrade_btn_, identify_btn_;
  Gtk::SpinButton identify_time_entry_;

  sigc::signal<void(int, int)> upgrade_;
  sigc::signal<void(int, int)> identify_;
};
