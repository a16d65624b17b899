/*
 * Lays out the device and readings rows and turns numbers from the core into bars and labels. The
 * wording, scaling and battery class come from the tervolan_ text helpers; show_bar() puts each
 * result on its bar. Device ids serve as the selector's text ids, written by set_devices() and
 * read back by active_device(), with 0 standing for no device.
 */
#include "client/gui/readings_panel.h"

#include <algorithm>

#include "client/gui/gui_text.h"

namespace {

// Only the fraction is limited, so 1.3 draws a full bar while the text appears as given.
void show_bar(Gtk::ProgressBar& bar, const TervolanBar& value) {
  // GTK takes fractions from 0 to 1; outside, the bar is empty or full.
  bar.set_fraction(std::clamp(value.fraction, 0.0, 1.0));
  bar.set_text(value.text);
}

// A bar named after its quantity, with its label tied to it for screen readers.
void name_bar(Gtk::ProgressBar& bar, Gtk::Label& label, const char* name) {
  // Without this, GTK draws no text on the bar and set_text() has no visible effect.
  bar.set_show_text(true);
  bar.get_accessible()->set_name(name);
  // ATK does not add the reverse relation by itself, so both directions are set.
  label.get_accessible()->add_relationship(Atk::RELATION_LABEL_FOR, bar.get_accessible());
  bar.get_accessible()->add_relationship(Atk::RELATION_LABELLED_BY, label.get_accessible());
}

}  // namespace

TervolanReadingsPanel::TervolanReadingsPanel() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5) {
  device_row_.set_baseline_position(Gtk::BASELINE_POSITION_CENTER);
  device_label_.set_mnemonic_widget(device_combo_);
  device_combo_.get_accessible()->set_name("Device");
  name_bar(battery_bar_, battery_label_, "Battery");
  name_bar(temperature_bar_, t_label_, "Temperature");
  name_bar(pressure_bar_, p_label_, "Pressure");
  name_bar(humidity_bar_, h_label_, "Humidity");
  age_label_.get_accessible()->set_name("Data age");
  // Gives the three readings bars and the age label a defined text before the first measurement.
  // The battery bar is not filled until its first record.
  update_current_data(0, 0, 0, 0);

  device_row_.pack_start(device_label_, false, false, 0);
  device_row_.pack_start(device_combo_, false, false, 0);
  device_row_.pack_start(config_btn_, false, false, 0);
  device_row_.pack_start(battery_label_, false, false, 0);
  device_row_.pack_start(battery_bar_, true, true, 0);
  device_row_.pack_end(age_label_, false, false, 0);

  readings_row_.pack_start(t_label_, false, false, 0);
  readings_row_.pack_start(temperature_bar_, true, true, 0);
  readings_row_.pack_start(p_label_, false, false, 0);
  readings_row_.pack_start(pressure_bar_, true, true, 0);
  readings_row_.pack_start(h_label_, false, false, 0);
  readings_row_.pack_end(humidity_bar_, true, true, 0);

  pack_start(device_row_, false, false, 0);
  pack_start(readings_row_, false, false, 0);
}

void TervolanReadingsPanel::update_current_data(int age, double temperature, double pressure,
                                                double humidity) {
  show_bar(temperature_bar_, tervolan_temperature_bar(temperature));
  show_bar(pressure_bar_, tervolan_pressure_bar(pressure));
  show_bar(humidity_bar_, tervolan_humidity_bar(humidity));
  age_label_.set_text(tervolan_age_text(age));
}

void TervolanReadingsPanel::update_current_battery(double voltage, double level) {
  show_bar(battery_bar_, tervolan_battery_bar(level));
  battery_bar_.set_tooltip_text(tervolan_battery_tooltip(voltage));
  Glib::RefPtr<Gtk::StyleContext> style = battery_bar_.get_style_context();
  // Classes add up, so the old one must go first. If battery-crit stayed beside a new battery-ok,
  // the later of two equally specific CSS rules would win and the bar would remain red.
  for (const char* name : {"battery-ok", "battery-low", "battery-crit"}) style->remove_class(name);
  style->add_class(tervolan_battery_class(level));
}

void TervolanReadingsPanel::set_devices(const std::vector<TervolanDeviceEntry>& devices,
                                        int selected) {
  device_combo_.remove_all();
  for (const TervolanDeviceEntry& entry : devices)
    device_combo_.append(std::to_string(entry.id), entry.display_name());
  // With 0 nothing is chosen, and the selector stays blank after the refill.
  if (selected != 0) device_combo_.set_active_id(std::to_string(selected));
}

int TervolanReadingsPanel::active_device() const {
  Glib::ustring id = device_combo_.get_active_id();
  // The ids were written by std::to_string(), so "7" reads back as 7.
  return id.empty() ? 0 : std::atoi(id.c_str());
}
