// TervolanApplicationYesNoDialog: the one confirmation dialog of the window, reused for every
// question. `ask` shows a question and later hands the answer to that question's callback; a
// window-manager close only hides the dialog, so it is there for the next question.
#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/label.h>

#include <functional>

class TervolanApplicationYesNoDialog : public Gtk::Dialog {
 public:
  // The answers; kDeleted is a window-manager close, which answers nothing (treat it as No).
  enum class Response { kYes, kNo, kDeleted };
  // Receives the answer to one question: true for Yes.
  using Callback = std::function<void(bool)>;

  // Builds the dialog hidden, with the question "?".
  TervolanApplicationYesNoDialog();

  // Shows `text` as plain text (no markup) and replaces any earlier question's callback, which
  // is then never called; `callback` gets this question's answer at most once.
  void ask(const Glib::ustring& text, Callback callback = {});

  // Emitted for every answer, after the callback, and for a window-manager close.
  sigc::signal<void(Response)>& signal_typed_response() { return typed_response_; }
  // The question shown.
  Gtk::Label& question_label() { return question_label_; }

 protected:
  void on_response(int response_id) override;

 private:
  Gtk::Label question_label_;
  Callback callback_;
  sigc::signal<void(Response)> typed_response_;
};
