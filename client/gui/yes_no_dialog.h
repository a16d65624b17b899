// TervolanApplicationYesNoDialog: the one confirmation dialog of the window, reused for every
// question. `ask` shows a question and later hands the answer to that question's callback; a
// window-manager close only hides the dialog, so it is there for the next question.
#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/label.h>

#include <functional>

#include "client/gui/typed_dialog.h"

// The answers; kDeleted is a window-manager close, which answers nothing (treat it as No).
// signal_typed_response() emits every answer, after the question's callback, and kDeleted.
enum class TervolanYesNoDialogResponse { kYes, kNo, kDeleted };

class TervolanApplicationYesNoDialog
    : public TervolanTypedDialog<Gtk::Dialog, TervolanYesNoDialogResponse> {
 public:
  using Response = TervolanYesNoDialogResponse;
  // Receives the answer to one question: true for Yes.
  using Callback = std::function<void(bool)>;

  // Builds the dialog hidden, with the question "?".
  TervolanApplicationYesNoDialog();

  // Shows `text` as plain text (no markup) and replaces any earlier question's callback, which
  // is then never called; `callback` gets this question's answer at most once.
  void ask(const Glib::ustring& text, Callback callback = {});

  // The question shown.
  Gtk::Label& question_label() { return question_label_; }

 protected:
  // Hides the dialog and hands the answer to the question's callback before emitting it.
  void on_response(int response_id) override;

 private:
  Gtk::Label question_label_;
  Callback callback_;
};
