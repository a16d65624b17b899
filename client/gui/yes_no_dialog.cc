#include "client/gui/yes_no_dialog.h"

#include <utility>

TervolanApplicationYesNoDialog::TervolanApplicationYesNoDialog() : question_label_("?") {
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
  bool answer;
  Response typed;
  switch (response_id) {
    case Gtk::RESPONSE_YES:
      answer = true;
      typed = Response::kYes;
      break;
    case Gtk::RESPONSE_NO:
    case Gtk::RESPONSE_CLOSE:
      answer = false;
      typed = Response::kNo;
      break;
    case Gtk::RESPONSE_DELETE_EVENT:  // the window manager's close, or Escape
      // The window keeps this dialog for its whole life: hide it instead of letting it go.
      hide();
      typed_response_.emit(Response::kDeleted);
      return;
    default:
      return;
  }
  hide();
  // Taken out before the call: one answer per question, and the callback may ask again.
  Callback callback = std::exchange(callback_, nullptr);
  if (callback) callback(answer);
  typed_response_.emit(typed);
}
