// Help > About: the program's name, version, where it is installed, its licence and logo. Built
// once with the main window and shown again on every use: closing it only hides it.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/aboutdialog.h>
#include <gtkmm/window.h>

#include <string>
#include <string_view>

// The licence text as written, with hard line breaks.
std::string_view tervolan_licence_text();

// Reflows a text with hard line breaks for a wrapping view: a blank line (two line breaks)
// stays a paragraph break, any other line break becomes a space.
std::string tervolan_reflow_licence(std::string_view text);

class TervolanApplicationAboutDialog : public Gtk::AboutDialog {
 public:
  // Builds the dialog over `parent` (modal), naming `program_dir` as where the program is
  // installed; `logo` is the window's icon, or null for none.
  TervolanApplicationAboutDialog(Gtk::Window& parent, const std::string& program_dir,
                                 const Glib::RefPtr<Gdk::Pixbuf>& logo);

 protected:
  // Close (or Escape) hides the dialog.
  void on_response(int response_id) override;
  // A window-manager close hides it too: the dialog lives as long as the window.
  bool on_delete_event(GdkEventAny* event) override;
};
