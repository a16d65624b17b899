/*
 * Builds the form for one device's settings, fills it from a configuration and reads it back as a
 * change. fill() also stores the device id and upgrade version that change() and the two button
 * signals hand out, so it comes before them. An interval field may show less than the exact
 * seconds, so each has a Filled record beside it, and change() returns the recorded value until
 * the user alters the field. filling_ tells the program's own updates from the user's. The alert
 * frame's sensitivity doubles as the flag for whether thresholds belong in the change.
 */
#include "client/gui/config_dialog.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "client/gui/entry_number.h"

namespace {

// Spin buttons show whole numbers. Those with their own page size or start value step slowly
// when held; those spanning a plain range page by ten steps and climb by one step.
void setup_spin(Gtk::SpinButton& spin, double value, double lower, double upper, double step,
                double page) {
  // The last adjustment argument, the page size, stays 0 because GTK subtracts it from the highest
  // value a user can reach.
  spin.configure(Gtk::Adjustment::create(value, lower, upper, step, page, 0), 0.001, 0);
}

// The field starts at its lower bound, so a temperature reads -100 until it is filled.
void setup_range_spin(Gtk::SpinButton& spin, double lower, double upper, double step) {
  spin.configure(Gtk::Adjustment::create(lower, lower, upper, step, 10 * step, 0), step, 0);
}

// A frame with its label near the left edge, holding a column of rows.
Gtk::Box& setup_frame(Gtk::Frame& frame, const char* title) {
  frame.set_label(title);
  frame.set_label_align(0.05, 0.5);
  // The label widget exists only after set_label(), so the margins have to come second.
  frame.get_label_widget()->set_margin_start(2);
  frame.get_label_widget()->set_margin_end(2);
  auto* column = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 10));
  frame.add(*column);
  return *column;
}

// The row is managed, so the column it is packed into owns it and the returned reference lives as
// long as the column does.
Gtk::Box& new_row(Gtk::Box& column, int spacing = 20) {
  auto* row = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, spacing));
  column.pack_start(*row, false, false);
  return *row;
}

// The name a screen reader gives an input: its label's text without the colon.
void set_accessible_name(Gtk::Widget& input, Glib::ustring text) {
  // Glib::ustring counts characters, not bytes, so a label with "°" in it still loses just its
  // final colon.
  if (!text.empty() && text[text.size() - 1] == ':') text.resize(text.size() - 1);
  input.get_accessible()->set_name(text);
}

// A label tied to `input` (for the labelled-by relation too), packed without growing.
void pack_label(Gtk::Box& row, const char* text, Gtk::Widget& input, guint padding = 10) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_mnemonic_widget(input);
  set_accessible_name(input, text);
  row.pack_start(*label, false, false, padding);
}

// A labelled input that takes the row's spare width.
void pack_field(Gtk::Box& row, const char* text, Gtk::Widget& input) {
  pack_label(row, text, input);
  row.pack_start(input, true, true, 10);
}

// A "min ... max ..." row; the max field's short label would not say which quantity it limits,
// so its accessible name repeats the quantity.
void pack_min_max(Gtk::Box& column, const char* min_text, Gtk::SpinButton& min_entry,
                  const char* max_text, Gtk::SpinButton& max_entry, const char* max_name) {
  Gtk::Box& row = new_row(column);
  pack_field(row, min_text, min_entry);
  pack_field(row, max_text, max_entry);
  // Has to follow pack_field(), which has already named the input after its short label; the later
  // name replaces that one.
  set_accessible_name(max_entry, max_name);
}

}  // namespace

// Pairs each GTK response id with a typed Response. kDelete comes from the Delete button, while
// kDeleted means the window itself was closed; mixing them up would turn a closed window into a
// request to delete.
TervolanApplicationConfigDialog::TervolanApplicationConfigDialog()
    : TervolanTypedDialog({{Gtk::RESPONSE_APPLY, Response::kApply},
                           {kDeleteResponse, Response::kDelete},
                           {Gtk::RESPONSE_CANCEL, Response::kCancel},
                           {Gtk::RESPONSE_DELETE_EVENT, Response::kDeleted}}),
      permanent_chkbtn_("Apply permanently"),
      email_alerts_chkbtn_("Email alerts"),
      upgrade_btn_("Upgrade"),
      identify_btn_("Identify") {
  set_title("Device Config");
  set_border_width(5);
  set_default_size(350, 100);

  setup_spin(update_interval_entry_, 0, 0, 3600, 10, 60);
  setup_spin(measure_interval_entry_, 0, 0, 3600, 10, 60);
  // This field and the remind interval count minutes, so 1440 is one day; the update and measure
  // intervals count seconds, up to one hour.
  setup_spin(rescan_interval_entry_, 0, 0, 1440, 10, 60);
  setup_range_spin(temperature_min_entry_, -100, 200, 1);
  setup_range_spin(temperature_max_entry_, -100, 200, 1);
  setup_range_spin(pressure_min_entry_, 0, 200, 1);
  setup_range_spin(pressure_max_entry_, 0, 200, 1);
  setup_range_spin(humidity_min_entry_, 0, 100, 1);
  setup_range_spin(humidity_max_entry_, 0, 100, 1);
  setup_range_spin(battery_min_entry_, 0, 100, 1);
  setup_spin(remind_interval_entry_, 0, 0, 1440, 10, 60);
  setup_spin(identify_time_entry_, 60, 0, 3600, 30, 60);

  Gtk::Box* content = get_content_area();
  content->set_spacing(10);

  auto* identification = Gtk::manage(new Gtk::Frame());
  Gtk::Box& ident = setup_frame(*identification, "Identification");
  pack_field(new_row(ident), "Name:", name_entry_);
  pack_field(new_row(ident), "Description:", descr_entry_);
  content->pack_start(*identification, false, false);

  auto* operational = Gtk::manage(new Gtk::Frame());
  Gtk::Box& oper = setup_frame(*operational, "Operational settings");
  pack_field(new_row(oper), "Update interval (s):", update_interval_entry_);
  pack_field(new_row(oper), "Measure interval (s):", measure_interval_entry_);
  pack_field(new_row(oper), "Rescan interval (min):", rescan_interval_entry_);
  // Ticked here and not touched by fill(), so the user's choice carries over when the dialog is
  // filled again.
  permanent_chkbtn_.set_active(true);
  oper.pack_start(permanent_chkbtn_, false, false);
  content->pack_start(*operational, false, false);

  Gtk::Box& alert = setup_frame(alert_frame_, "Alert settings");
  pack_min_max(alert, "Temperature min (°C):", temperature_min_entry_,
               "max (°C):", temperature_max_entry_, "Temperature max (°C):");
  pack_min_max(alert, "Pressure min (kPa):", pressure_min_entry_, "max (kPa):", pressure_max_entry_,
               "Pressure max (kPa):");
  pack_min_max(alert, "Humidity min (%):", humidity_min_entry_, "max (%):", humidity_max_entry_,
               "Humidity max (%):");
  pack_field(new_row(alert), "Battery min (%):", battery_min_entry_);
  Gtk::Box& remind_row = new_row(alert);
  remind_row.pack_start(email_alerts_chkbtn_, false, false);
  pack_field(remind_row, "Remind interval (min):", remind_interval_entry_);
  content->pack_start(alert_frame_, false, false);

  auto* hardware = Gtk::manage(new Gtk::Frame());
  Gtk::Box& hard = setup_frame(*hardware, "Hardware");
  // The hardware entries only display values: they can be neither edited nor reached with the
  // keyboard focus.
  mac_entry_.set_editable(false);
  mac_entry_.set_can_focus(false);
  firmware_entry_.set_editable(false);
  firmware_entry_.set_can_focus(false);
  identify_btn_.set_tooltip_text("Flash green LED");
  Gtk::Box& mac_row = new_row(hard, 0);
  pack_field(mac_row, "MAC address:", mac_entry_);
  auto* sec = Gtk::manage(new Gtk::Label("sec"));
  auto* for_label = Gtk::manage(new Gtk::Label("for"));
  // pack_end() works inwards from the right edge, so the widgets are added in reverse to read
  // "Identify for 60 sec".
  mac_row.pack_end(*sec, false, false, 10);
  mac_row.pack_end(identify_time_entry_, false, false);
  mac_row.pack_end(*for_label, false, false, 5);
  mac_row.pack_end(identify_btn_, false, false);
  // "for ... sec" reads well on screen; a screen reader needs the whole question.
  for_label->set_mnemonic_widget(identify_time_entry_);
  set_accessible_name(identify_time_entry_, "Identify for (s)");
  Gtk::Box& firmware_row = new_row(hard);
  pack_label(firmware_row, "Firmware:", firmware_entry_);
  firmware_row.pack_start(firmware_entry_, true, true);
  // Stays off until fill_fields() finds an upgrade newer than the device's firmware.
  upgrade_btn_.set_sensitive(false);
  firmware_row.pack_end(upgrade_btn_, true, true, 10);
  content->pack_start(*hardware, false, false);

  add_button("Delete", kDeleteResponse);
  add_button("Cancel", Gtk::RESPONSE_CANCEL);
  add_button("Apply", Gtk::RESPONSE_APPLY);

  // A field the user sets no longer stands for the server's value.
  struct Tracked {
    Gtk::SpinButton& spin;
    Filled& filled;
  } tracked[] = {{update_interval_entry_, update_filled_},
                 {measure_interval_entry_, measure_filled_},
                 {rescan_interval_entry_, rescan_filled_},
                 {remind_interval_entry_, remind_filled_}};
  for (Tracked& t : tracked) {
    // The handler keeps a pointer to the member record; `t` and the `tracked` array are gone once
    // the constructor returns.
    Filled* filled = &t.filled;
    t.spin.signal_value_changed().connect([this, filled] {
      // Values written by fill() emit this signal too and must not count as edits. A cleared mark
      // stays cleared until the next fill: if 90 s shows as 1 minute and the user goes to 2 and
      // back to 1, the field now means 60 s.
      if (!filling_) filled->valid = false;
    });
  }

  upgrade_btn_.signal_clicked().connect(
      sigc::mem_fun(*this, &TervolanApplicationConfigDialog::on_upgrade_btn_clicked));
  identify_btn_.signal_clicked().connect(
      sigc::mem_fun(*this, &TervolanApplicationConfigDialog::on_identify_btn_clicked));

  show_all_children();
}

// Shows `seconds` in the field's unit and keeps the exact figure beside it: 90 with scale 60 shows
// 1 while `filled` holds 90. The record is written after set_value(), so a change signal from that
// call cannot leave it cleared.
void TervolanApplicationConfigDialog::set_seconds(Gtk::SpinButton& spin, int seconds, int scale,
                                                  Filled& filled) {
  spin.set_value(seconds / scale);  // whole minutes, as the field shows them; -1 shows as 0
  filled = Filled{true, seconds};
}

// An untouched field gives back exactly what was filled in, even a value it cannot show, such as
// -1, 90 s in a minutes field or 7200 s where the range ends at 3600. An edited field gives its
// number times `scale`, so 2 minutes become 120.
int TervolanApplicationConfigDialog::seconds_of(const Gtk::SpinButton& spin, int scale,
                                                const Filled& filled) {
  if (filled.valid) return filled.seconds;
  return static_cast<int>(spin.get_value() * scale);
}

// The flag is lowered here and not in fill_fields(), whose early return for a device without
// thresholds would skip it.
void TervolanApplicationConfigDialog::fill(const TervolanDeviceConfig& config, bool thresholds) {
  filling_ = true;
  fill_fields(config, thresholds);
  filling_ = false;
}

void TervolanApplicationConfigDialog::fill_fields(const TervolanDeviceConfig& config,
                                                  bool thresholds) {
  device_id_ = config.id;
  // An address that cannot be formatted shows as an empty field.
  mac_entry_.set_text(format_mac(config.mac).value_or(""));
  firmware_entry_.set_text(tervolan_firmware_text(config.firmware));
  name_entry_.set_text(config.name);
  descr_entry_.set_text(config.description);
  set_seconds(update_interval_entry_, config.update_interval, 1, update_filled_);
  set_seconds(measure_interval_entry_, config.measure_interval, 1, measure_filled_);
  set_seconds(rescan_interval_entry_, config.rescan_interval, 60, rescan_filled_);
  // Unknown firmware counts as version 0, so any upgrade version above 0 enables the button.
  upgrade_btn_.set_sensitive(config.firmware_upgrade > config.firmware.value_or(0));
  firmware_upgrade_ = config.firmware_upgrade;

  alert_frame_.set_sensitive(thresholds);
  // The alert fields keep whatever they held before, greyed out; change() leaves them out of its
  // result.
  if (!thresholds) return;
  const TervolanThresholdSettings& t = config.thresholds;
  temperature_min_entry_.set_value(t.temperature_min);
  temperature_max_entry_.set_value(t.temperature_max);
  // Thresholds carry pressure at a thousand times the kPa shown, so 100000 appears as 100;
  // change() multiplies it back.
  pressure_min_entry_.set_value(t.pressure_min / 1000);
  pressure_max_entry_.set_value(t.pressure_max / 1000);
  humidity_min_entry_.set_value(t.humidity_min);
  humidity_max_entry_.set_value(t.humidity_max);
  battery_min_entry_.set_value(t.battery_min);
  set_seconds(remind_interval_entry_, t.remind_interval, 60, remind_filled_);
  email_alerts_chkbtn_.set_active(t.email_alerts);
}

// Collects the form as it stands, under the id from the last fill. Nothing is compared with the
// filled values, so unchanged fields are included as well.
TervolanDeviceChange TervolanApplicationConfigDialog::change() const {
  TervolanDeviceChange change;
  change.id = device_id_;
  change.name = name_entry_.get_text();
  change.description = descr_entry_.get_text();
  change.update_interval = seconds_of(update_interval_entry_, 1, update_filled_);
  change.measure_interval = seconds_of(measure_interval_entry_, 1, measure_filled_);
  change.rescan_interval = seconds_of(rescan_interval_entry_, 60, rescan_filled_);
  change.permanent = permanent_chkbtn_.get_active();
  // get_sensitive() reads the frame's own flag, as set by fill_fields(), and not that of its
  // parents, so greying out the whole dialog would not drop the thresholds.
  if (alert_frame_.get_sensitive()) {
    TervolanThresholdSettings t;
    t.temperature_min = temperature_min_entry_.get_value();
    t.temperature_max = temperature_max_entry_.get_value();
    t.pressure_min = pressure_min_entry_.get_value() * 1000;
    t.pressure_max = pressure_max_entry_.get_value() * 1000;
    t.humidity_min = humidity_min_entry_.get_value();
    t.humidity_max = humidity_max_entry_.get_value();
    t.battery_min = battery_min_entry_.get_value();
    t.email_alerts = email_alerts_chkbtn_.get_active();
    // Goes through the filled record like the other intervals, so a remind interval that is not a
    // whole number of minutes survives an Apply that did not touch it.
    t.remind_interval = seconds_of(remind_interval_entry_, 60, remind_filled_);
    change.thresholds = t;
  }
  return change;
}

void TervolanApplicationConfigDialog::on_upgrade_btn_clicked() {
  // Passes on the version offered at the last fill, the same one that decided whether the button
  // is enabled.
  upgrade_.emit(device_id_, firmware_upgrade_);
}

// With 60 committed and 90 typed over it, the spin value can still be 60 while the entry's text
// already says 90.
void TervolanApplicationConfigDialog::on_identify_btn_clicked() {
  // The text, not the spin value: a duration typed but not yet committed counts as typed.
  identify_.emit(device_id_, tervolan_entry_int(identify_time_entry_.get_text()));
}
