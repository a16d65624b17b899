// What the client core asks of the graphical mode. The main window implements this interface; the
// core calls it only in graphical mode and never needs to know how the window is built.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/core/device_config.h"

class TervolanApplication;

class TervolanGuiPort {
 public:
  virtual ~TervolanGuiPort() = default;

  // Initialises the toolkit, builds and shows the main window and runs its loop until the window
  // is closed; the exit status of the graphical mode.
  virtual int run(int argc, char** argv) = 0;

  // Appends a shown log message to the console page; false while there is no console.
  virtual bool console_append(const std::string& text) = 0;

  // Shows the newest measurement (age in s, temperature in °C, pressure in Pa, humidity in %).
  virtual void update_current_data(int age, double temperature, double pressure,
                                   double humidity) = 0;
  // Shows the newest battery record (age in s, voltage in mV, level in %).
  virtual void update_current_battery(int age, double voltage, double level) = 0;

  // Empties the device selector.
  virtual void devices_clear() = 0;
  // Appends a selector entry: the device id as decimal text and its display name.
  virtual void devices_append(const std::string& id, const std::string& name) = 0;
  // Makes the entry with this id the active one.
  virtual void devices_set_active(const std::string& id) = 0;
  // The id of the active entry, if any.
  virtual std::optional<std::string> devices_active_id() = 0;
  // The text of the active entry, if any.
  virtual std::optional<std::string> devices_active_text() = 0;
  // Replaces the active entry's text, keeping its id and position, and keeps it active.
  virtual void devices_rename_active(const std::string& name) = 0;
  // Removes the active entry.
  virtual void devices_remove_active() = 0;
  // Sets the selector's tooltip (the device description).
  virtual void devices_set_tooltip(const std::string& text) = 0;

  // The History page's selected time span in seconds.
  virtual int history_span() = 0;
  // Fetches and plots the history of a device over the last `span` seconds.
  virtual void fetch_history(const std::string& device_id, int span) = 0;

  // Opens the connection dialog (also the answer to a refused login).
  virtual void connection_dialog_show() = 0;
  // Fills the connection dialog, if it exists, with the stored connection settings.
  virtual void connection_dialog_fill(const std::string& address, int port, const std::string& user,
                                      const std::string& password) = 0;
  // Makes the connection dialog's Scan LAN button sensitive again after a scan it started.
  virtual void scan_button_release() = 0;

  // Fills the device configuration dialog, if it exists; `thresholds` enables its alert group.
  virtual void config_dialog_fill(const TervolanDeviceConfig& config, bool thresholds) = 0;
  // Hides the device configuration dialog, if it exists.
  virtual void config_dialog_hide() = 0;
  // Shows the device configuration dialog again, if it exists.
  virtual void config_dialog_show() = 0;
};

// Builds the main window for `app`. The graphical part of the program defines it; a program built
// without that part has no graphical mode.
std::unique_ptr<TervolanGuiPort> tervolan_gui_new(TervolanApplication& app);
