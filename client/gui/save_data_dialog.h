// TervolanApplicationSaveDataDialog: the file chooser for saving the selected device's sensor
// data, with the export format chosen by its file filter and an age window in seconds. The owner
// reads the choice back (file, format, ages) on Save and starts the export.
#pragma once

#include <gtkmm/entry.h>
#include <gtkmm/filechooserdialog.h>

#include <string>

#include "client/gui/typed_dialog.h"

// The answers, all emitted by signal_typed_response(); kDeleted is a window-manager close (the
// owner then drops the dialog).
enum class TervolanSaveDataDialogResponse { kSave, kCancel, kDeleted };

class TervolanApplicationSaveDataDialog
    : public TervolanTypedDialog<Gtk::FileChooserDialog, TervolanSaveDataDialogResponse> {
 public:
  using Response = TervolanSaveDataDialogResponse;

  // Builds the chooser with the age entries showing `min_age` and `max_age` and, when `format`
  // is "json", "csv" or "txt", its filter current (the command line's --min-age, --max-age and
  // --format); shows its children, the owner shows the dialog.
  explicit TervolanApplicationSaveDataDialog(int min_age = 0, int max_age = 600,
                                             const std::string& format = "");

  // The file to write, as the user named it (no extension added); "" when none.
  std::string file_name() const;
  // The export format of the current filter: "json", "csv", "txt", or "" (plain text).
  std::string format() const;
  // The age window in seconds, from the entries' texts (a text that is not a number is 0).
  int min_age() const;
  int max_age() const;

  // Minimum data age in seconds.
  Gtk::Entry& minage_entry() { return minage_entry_; }
  // Maximum data age in seconds.
  Gtk::Entry& maxage_entry() { return maxage_entry_; }

 private:
  Gtk::Entry minage_entry_, maxage_entry_;
};
