// The Server > Configure dialog: the server's own settings (data retention, cleanup interval,
// static web root, verbose logging, e-mail relay and recipients, a new password). A passive form
// over TervolanServerConfigForm: the owner fills it from the fetched configuration and acts on
// the typed response. Whether it has the e-mail section is fixed when it is created.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/frame.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>
#include <gtkmm/togglebutton.h>

#include <memory>
#include <vector>

#include "client/core/server_config.h"
#include "client/gui/typed_dialog.h"

// Apply, Close, or the window manager closed the dialog (it is then hidden, and the owner drops
// it so that the next showing builds a new one).
enum class TervolanServerConfigDialogResponse { kApply, kClose, kDeleted };

class TervolanApplicationServerConfigDialog
    : public TervolanTypedDialog<Gtk::Dialog, TervolanServerConfigDialogResponse> {
 public:
  using Response = TervolanServerConfigDialogResponse;

  // Builds the dialog, with the e-mail section exactly when `with_email_section`.
  explicit TervolanApplicationServerConfigDialog(bool with_email_section);

  // Whether the dialog has the e-mail section.
  bool with_email() const { return with_email_; }

  // Shows `form` (its days and minutes, texts, check state and password fields; the e-mail
  // texts only when the dialog has the section).
  void fill(const TervolanServerConfigForm& form);
  // What the fields hold now, as a form with the dialog's e-mail section flag.
  TervolanServerConfigForm form() const;

  // Runs the modal "Password do not match" error box over the dialog and returns once it has
  // been closed.
  void show_password_mismatch();

  // Maximum data age in days (1 to 65535; a fraction such as 1.5 is kept).
  Gtk::SpinButton& max_data_age_entry() { return max_data_age_entry_; }
  // Cleanup interval in minutes (a fraction such as 0.5 is kept; 0 leaves the server's value).
  Gtk::SpinButton& cron_interval_entry() { return cron_interval_entry_; }
  // The REST static root directory.
  Gtk::Entry& static_root_entry() { return static_root_entry_; }
  // "Verbose logging".
  Gtk::CheckButton& verbose_chkbtn() { return verbose_chkbtn_; }
  // The new password and its repetition; hidden unless "Show" is active.
  Gtk::Entry& pass_entry1() { return pass_entry1_; }
  Gtk::Entry& pass_entry2() { return pass_entry2_; }
  // The "Show"/"Hide" toggle of both password fields.
  Gtk::ToggleButton& pass_show_tglbtn() { return pass_show_tglbtn_; }
  // The e-mail fields, or null when the dialog has no e-mail section.
  Gtk::Entry* smtp_server_entry() { return email_ ? &email_->smtp_server_entry : nullptr; }
  Gtk::Entry* email_from_entry() { return email_ ? &email_->email_from_entry : nullptr; }
  Gtk::Entry* email_to_entry() { return email_ ? &email_->email_to_entry : nullptr; }
  // The frames in the order shown ("Operational settings", ["Email settings",] "Change
  // password").
  std::vector<Gtk::Frame*> frames();

 private:
  // One labelled row: the label tied to its input, both packed with padding 10.
  struct Row {
    explicit Row(const char* text) : label(text) {}
    Gtk::Box box{Gtk::ORIENTATION_HORIZONTAL, 20};
    Gtk::Label label;
  };
  // A frame holding a vertical box of rows.
  struct Section {
    explicit Section(const char* title);
    Gtk::Frame frame;
    Gtk::Box column{Gtk::ORIENTATION_VERTICAL, 10};
  };
  struct EmailSection {
    EmailSection() : section("Email settings") {}
    Section section;
    Row smtp_server_row{"SMTP server:"}, email_from_row{"From email:"},
        email_to_row{"To email(s):"};
    Gtk::Entry smtp_server_entry, email_from_entry, email_to_entry;
  };

  static void add_row(Section& section, Row& row, Gtk::Widget& input);
  void on_pass_show_tglbtn_toggled();
  // Shows fractions that the spin buttons hold (1.5 days) instead of rounding them away.
  bool on_spin_output(Gtk::SpinButton* spin);

  const bool with_email_;
  Section operational_{"Operational settings"};
  Row max_data_age_row_{"Maximum data age (days):"}, cron_interval_row_{"Cron interval (min):"},
      static_root_row_{"REST static root:"};
  Gtk::SpinButton max_data_age_entry_, cron_interval_entry_;
  Gtk::Entry static_root_entry_;
  Gtk::CheckButton verbose_chkbtn_{"Verbose logging"};
  std::unique_ptr<EmailSection> email_;
  Section password_{"Change password"};
  Row pass_row1_{"New password:"}, pass_row2_{"Repeat password:"};
  Gtk::Entry pass_entry1_, pass_entry2_;
  Gtk::ToggleButton pass_show_tglbtn_{"Show"};
  Gtk::Button* apply_btn_ = nullptr;  // owned by the dialog's action area
};

// The text a spin button of the dialog shows for `value`: whole numbers without a fraction
// ("14"), others with up to 12 significant digits ("1.5"); never the locale's decimal comma.
std::string tervolan_spin_value_text(double value);
