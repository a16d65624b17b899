/*
 * Builds the Server Configuration form and moves values between its widgets and a
 * TervolanServerConfigForm. The constructor lays out the frames, wires the handlers and decides
 * once whether the e-mail section exists; afterwards a null email_ tells the other methods that it
 * does not. The owner calls fill() to show a form, waits for a typed response and reads the fields
 * back with form(), which returns both passwords uncompared. The spin buttons have zero digits, so
 * their fractions are visible only through on_spin_output().
 */
#include "client/gui/server_config_dialog.h"

#include <gtkmm/adjustment.h>
#include <gtkmm/messagedialog.h>

#include <cmath>

#include "client/gui/accessible_label.h"

namespace {

constexpr char kPasswordTooltip[] = "Leave empty to keep current";
constexpr char kEmailToTooltip[] = "Multiple comma-separated entries are allowed";
constexpr guint kPadding = 10;

}  // namespace

// Whole values take "%.0f", so 14 gives "14"; 1.5 differs from its truncation 1 and takes "%.12g",
// giving "1.5". g_ascii_formatd writes a point whatever the locale.
std::string tervolan_spin_value_text(double value) {
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  const char* format = value == std::trunc(value) ? "%.0f" : "%.12g";
  return g_ascii_formatd(buffer, sizeof buffer, format, value);
}

TervolanApplicationServerConfigDialog::Section::Section(const char* title) : frame(title) {
  frame.set_label_align(0.05, 0.5);
  if (Gtk::Widget* label = frame.get_label_widget()) {
    label->set_margin_start(2);
    label->set_margin_end(2);
  }
  frame.add(column);
}

TervolanApplicationServerConfigDialog::TervolanApplicationServerConfigDialog(
    bool with_email_section)
    : TervolanTypedDialog({{Gtk::RESPONSE_APPLY, Response::kApply},
                           {Gtk::RESPONSE_CLOSE, Response::kClose},
                           {Gtk::RESPONSE_DELETE_EVENT, Response::kDeleted}}),
      with_email_(with_email_section),
      max_data_age_entry_(Gtk::Adjustment::create(14, 1, 65535, 1, 7, 0), 0.001, 0),
      // The lower end is 0, not 1: a fraction of a minute (0.5 is 30 s) can be entered, and a
      // server interval under a minute, shown as 0, is then left alone rather than raised.
      cron_interval_entry_(Gtk::Adjustment::create(60, 0, 65535, 1, 10, 0), 0.001, 0) {
  set_title("Server Configuration");
  set_border_width(5);
  set_default_size(300, 100);

  // The handler must be connected before set_value(): setting the unchanged value still emits the
  // output signal, which rewrites the initial text. The signal names no sender, so the button is
  // bound as an argument.
  for (Gtk::SpinButton* spin : {&max_data_age_entry_, &cron_interval_entry_}) {
    spin->signal_output().connect(sigc::bind(
        sigc::mem_fun(*this, &TervolanApplicationServerConfigDialog::on_spin_output), spin));
    spin->set_value(spin->get_value());  // the text through our own format from the start
  }
  for (Gtk::Entry* entry : {&pass_entry1_, &pass_entry2_}) {
    entry->set_visibility(false);
    entry->set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
    entry->set_tooltip_text(kPasswordTooltip);
  }

  Gtk::Box* content = get_content_area();
  content->set_spacing(10);

  add_row(operational_, max_data_age_row_, max_data_age_entry_);
  add_row(operational_, cron_interval_row_, cron_interval_entry_);
  add_row(operational_, static_root_row_, static_root_entry_);
  operational_.column.pack_start(verbose_chkbtn_, false, false, 0);
  content->pack_start(operational_.frame, false, false);

  // Sections appear in the order they are packed here, and frames() repeats that order by hand;
  // change both together.
  if (with_email_) {
    email_ = std::make_unique<EmailSection>();
    email_->email_to_entry.set_tooltip_text(kEmailToTooltip);
    add_row(email_->section, email_->smtp_server_row, email_->smtp_server_entry);
    add_row(email_->section, email_->email_from_row, email_->email_from_entry);
    add_row(email_->section, email_->email_to_row, email_->email_to_entry);
    content->pack_start(email_->section.frame, false, false);
  }

  add_row(password_, pass_row1_, pass_entry1_);
  // add_row() has already packed the label and the entry, so the toggle lands at the far end of
  // the same row.
  pass_row1_.box.pack_end(pass_show_tglbtn_, true, true, kPadding);
  add_row(password_, pass_row2_, pass_entry2_);
  content->pack_start(password_.frame, false, false);

  add_button("Close", Gtk::RESPONSE_CLOSE);
  apply_btn_ = add_button("Apply", Gtk::RESPONSE_APPLY);
  // Enter in a text field applies, as in other GNOME forms.
  set_default_response(Gtk::RESPONSE_APPLY);
  std::vector<Gtk::Entry*> entries = {&max_data_age_entry_, &cron_interval_entry_,
                                      &static_root_entry_, &pass_entry1_, &pass_entry2_};
  // The e-mail entries can be added only when the section was built, as email_ is null otherwise.
  if (email_)
    entries.insert(entries.end(), {&email_->smtp_server_entry, &email_->email_from_entry,
                                   &email_->email_to_entry});
  for (Gtk::Entry* entry : entries) entry->set_activates_default(true);

  pass_show_tglbtn_.signal_toggled().connect(
      sigc::mem_fun(*this, &TervolanApplicationServerConfigDialog::on_pass_show_tglbtn_toggled));
  // Comes last so that it reaches the widgets added above; the dialog itself stays hidden until
  // the owner shows it.
  show_all_children();
}

// Packs pointers to the caller's widgets without taking them over, so section, row and input must
// live as long as the dialog; here they are its members.
void TervolanApplicationServerConfigDialog::add_row(Section& section, Row& row,
                                                    Gtk::Widget& input) {
  tervolan_label_input(row.label, input);
  row.box.pack_start(row.label, false, false, kPadding);
  row.box.pack_start(input, true, true, kPadding);
  section.column.pack_start(row.box, false, false);
}

std::vector<Gtk::Frame*> TervolanApplicationServerConfigDialog::frames() {
  std::vector<Gtk::Frame*> result = {&operational_.frame};
  if (email_) result.push_back(&email_->section.frame);
  result.push_back(&password_.frame);
  return result;
}

// The spin buttons clamp to their ranges, so a form with 0 days shows 1, and form() then returns
// 1. Without the e-mail section the e-mail texts of the form are dropped.
void TervolanApplicationServerConfigDialog::fill(const TervolanServerConfigForm& form) {
  max_data_age_entry_.set_value(form.days);
  cron_interval_entry_.set_value(form.minutes);
  static_root_entry_.set_text(form.static_root);
  verbose_chkbtn_.set_active(form.verbose);
  pass_entry1_.set_text(form.password1);
  pass_entry2_.set_text(form.password2);
  if (email_) {
    email_->smtp_server_entry.set_text(form.smtp_server);
    email_->email_from_entry.set_text(form.email_from);
    email_->email_to_entry.set_text(form.email_to);
  }
}

TervolanServerConfigForm TervolanApplicationServerConfigDialog::form() const {
  // Typed numbers reach the spin buttons' values when a field loses focus or is activated, as
  // it does before Apply is clicked.
  TervolanServerConfigForm form(with_email_);
  form.days = max_data_age_entry_.get_value();
  form.minutes = cron_interval_entry_.get_value();
  form.static_root = static_root_entry_.get_text();
  form.verbose = verbose_chkbtn_.get_active();
  form.password1 = pass_entry1_.get_text();
  form.password2 = pass_entry2_.get_text();
  if (email_) {
    form.smtp_server = email_->smtp_server_entry.get_text();
    form.email_from = email_->email_from_entry.get_text();
    form.email_to = email_->email_to_entry.get_text();
  }
  return form;
}

// run() spins a nested main loop, so timers and other handlers still fire before this returns. The
// box lives on the stack and is gone afterwards, while the dialog stays open.
void TervolanApplicationServerConfigDialog::show_password_mismatch() {
  Gtk::MessageDialog box(*this, "Password do not match", false, Gtk::MESSAGE_ERROR,
                         Gtk::BUTTONS_CLOSE, true);
  box.property_destroy_with_parent() = true;
  box.run();
}

void TervolanApplicationServerConfigDialog::on_pass_show_tglbtn_toggled() {
  const bool show = pass_show_tglbtn_.get_active();
  // The label names what the next click does, not the present state.
  pass_show_tglbtn_.set_label(show ? "Hide" : "Show");
  pass_entry1_.set_visibility(show);
  pass_entry2_.set_visibility(show);
}

// Returning true tells GTK the text is done. Its own formatting with zero digits would show 1.5 as
// "2", and the next commit would read that 2 back as the value.
bool TervolanApplicationServerConfigDialog::on_spin_output(Gtk::SpinButton* spin) {
  const std::string text = tervolan_spin_value_text(spin->get_value());
  if (spin->get_text() != text) spin->set_text(text);
  return true;
}
