#include "client/gui/yes_no_dialog.h"

#include <optional>
#include <utility>

TervolanApplicationYesNoDialog::TervolanApplicationYesNoDialog()
    : TervolanTypedDialog({{Gtk::RESPONSE_YES, Response::kYes},
                           {Gtk::RESPONSE_NO, Response::kNo},
                           {Gtk::RESPONSE_CLOSE, Response::kNo},
                           // the window manager's close, or Escape
                           {Gtk::RESPONSE_DELETE_EVENT, Response::kDeleted}}),
      question_label_("?") {
  set_title("Confirmation");
  set_border_width(5);
  question_label_.set_line_wrap(true);
  question_label_.set_max_width_chars(50);
  question_label_.property_margin() = 10;  // room around the question, as message dialogs have
  get_content_area()->pack_start(question_label_, true, true);
  add_button("No", Gtk::RESPONSE_NO);
  add_button("Yes", Gtk::RESPONSE_YES);
  // The questions guard deletions: Enter must not confirm one by accident.
  set_default_response(Gtk::RESPONSE_NO);
  get_content_area()->show_all();
}

void TervolanApplicationYesNoDialog::ask(const Glib::ustring& text, Callback callback) {
  question_label_.set_text(text);
  callback_ = std::move(callback);
  show_all();
  present();
}

void TervolanApplicationYesNoDialog::on_response(int response_id) {
  std::optional<Response> typed = typed_response(response_id);
  if (!typed) return;
  // The window keeps this dialog for its whole life: a window-manager close hides it too.
  hide();
  if (*typed != Response::kDeleted) {
    // Taken out before the call: one answer per question, and the callback may ask again.
    Callback callback = std::exchange(callback_, nullptr);
    if (callback) callback(*typed == Response::kYes);
  }
  signal_typed_response().emit(*typed);
}
