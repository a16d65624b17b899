// TervolanTypedDialog: what every dialog of the window shares. It turns GTK response ids into
// the dialog's own typed response through a table given at construction, and a window-manager
// close only hides the dialog (reported as the table's answer for GTK_RESPONSE_DELETE_EVENT), so
// that the owner decides when to drop it instead of GTK destroying it under the owner.
#pragma once

#include <gtkmm/dialog.h>
#include <sigc++/signal.h>

#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

// One row of a dialog's response table: a GTK response id and the typed answer it stands for.
template <typename Response>
struct TervolanResponseId {
  int id;
  Response response;
};

// `Base` is the gtkmm dialog class (Gtk::Dialog, Gtk::FileChooserDialog, ...), `Response` the
// dialog's enum of answers.
template <typename Base, typename Response>
class TervolanTypedDialog : public Base {
 public:
  // Emitted for every response id in the table; others are ignored.
  // A handler that drops the dialog on a window-manager close must do so after the emission has
  // returned (from an idle handler, say): the dialog is still inside its own signal.
  sigc::signal<void(Response)>& signal_typed_response() { return typed_response_; }

 protected:
  // `responses` maps the GTK response ids the dialog knows; `base_args` go to `Base`.
  template <typename... Args>
  explicit TervolanTypedDialog(std::initializer_list<TervolanResponseId<Response>> responses,
                               Args&&... base_args)
      : Base(std::forward<Args>(base_args)...), responses_(responses) {}

  // The typed answer for `response_id`, or none when the table does not have it.
  std::optional<Response> typed_response(int response_id) const {
    for (const TervolanResponseId<Response>& row : responses_)
      if (row.id == response_id) return row.response;
    return std::nullopt;
  }

  // Emits the typed answer of a known response id.
  void on_response(int response_id) override {
    if (std::optional<Response> typed = typed_response(response_id)) typed_response_.emit(*typed);
  }

  // A window-manager close hides the dialog instead of destroying it under its owner; GTK has
  // already turned it into GTK_RESPONSE_DELETE_EVENT.
  bool on_delete_event(GdkEventAny*) override {
    this->hide();
    return true;
  }

 private:
  std::vector<TervolanResponseId<Response>> responses_;
  sigc::signal<void(Response)> typed_response_;
};
