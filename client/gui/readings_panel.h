// The current-readings panel above the notebook: the device row (selector, Configure, battery
// bar, data age) and the readings row (temperature, pressure and humidity bars).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include <string>
#include <vector>

#include "client/core/device_list.h"

class TervolanReadingsPanel : public Gtk::Box {
 public:
  TervolanReadingsPanel();

  // Shows the newest measurement (age in s, °C, Pa, %).
  void update_current_data(int age, double temperature, double pressure, double humidity);
  // Shows the newest battery record (voltage in mV, level in %).
  void update_current_battery(double voltage, double level);
  // Refills the selector and makes `selected` (0: none) the active entry.
  void set_devices(const std::vector<TervolanDeviceEntry>& devices, int selected);
  // The active entry's device id, 0 when there is none.
  int active_device() const;

  Gtk::ComboBoxText& device_combo() { return device_combo_; }
  Gtk::Button& config_btn() { return config_btn_; }
  Gtk::ProgressBar& battery_bar() { return battery_bar_; }
  Gtk::ProgressBar& temperature_bar() { return temperature_bar_; }
  Gtk::ProgressBar& pressure_bar() { return pressure_bar_; }
  Gtk::ProgressBar& humidity_bar() { return humidity_bar_; }
  Gtk::Label& age_label() { return age_label_; }

 private:
  Gtk::Box device_row_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Box readings_row_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Label device_label_{"Device:"}, battery_label_{"Battery:"};
  Gtk::Label t_label_{"T:"}, p_label_{"P:"}, h_label_{"H:"};
  Gtk::ComboBoxText device_combo_;
  Gtk::Button config_btn_{"Configure"};
  Gtk::ProgressBar battery_bar_, temperature_bar_, pressure_bar_, humidity_bar_;
  Gtk::Label age_label_{"Data age:\n"};
};
