/*
 * Fills a GTK about dialog with fixed texts, the install directory and an optional logo, and lets
 * it be closed and shown again. The licence is stored with hard line breaks and reflowed in the
 * constructor, so the wrapping view can break lines to its own width. Both the response handler
 * and the delete handler end in hide(), which leaves the object intact for the next use.
 */
#include "client/gui/about_dialog.h"

namespace {

// The MIT licence, kept with hard line breaks so that it reads well here; reflowed before it is
// shown.
constexpr std::string_view kLicence =
    "Copyright (c) the Tervolan developers\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and associated documentation files (the \"Software\"), to deal\n"
    "in the Software without restriction, including without limitation the rights\n"
    "to use, copy, modify, merge, publish, distribute, sublicense, and/or sell\n"
    "copies of the Software, and to permit persons to whom the Software is\n"
    "furnished to do so, subject to the following conditions:\n"
    "\n"
    "The above copyright notice and this permission notice shall be included in all\n"
    "copies or substantial portions of the Software.\n"
    "\n"
    "THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,\n"
    "FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE\n"
    "AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,\n"
    "OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE\n"
    "SOFTWARE.\n";

}  // namespace

std::string_view tervolan_licence_text() {
  return kLicence;
}

std::string tervolan_reflow_licence(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Line breaks are taken in pairs from the left: three in a row give a paragraph break and a
  // space, four give two paragraph breaks.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\n\n";
      // Steps over the second break of the pair, which would otherwise be read again and add a
      // stray space or paragraph.
      ++i;
    } else {
      out += ' ';
    }
  }
  return out;
}

TervolanApplicationAboutDialog::TervolanApplicationAboutDialog(
    Gtk::Window& parent, const std::string& program_dir, const Glib::RefPtr<Gdk::Pixbuf>& logo) {
  set_transient_for(parent);
  set_modal(true);
  if (logo) set_logo(logo);
  set_program_name("Tervolan");
  set_comments("Tervolan User Interface\n (installed in " + program_dir + ")");
  set_version("v0.25.0");
  set_license_type(Gtk::LICENSE_CUSTOM);
  set_license(tervolan_reflow_licence(kLicence));
  set_wrap_license(true);
  // The manual page: desktop help viewers open man: links, and it is installed with the program.
  set_website("man:tervolan(1)");
  set_website_label("The tervolan manual page");
}

void TervolanApplicationAboutDialog::on_response(int response_id) {
  // Any other response id leaves the dialog open.
  if (response_id == Gtk::RESPONSE_CANCEL || response_id == Gtk::RESPONSE_DELETE_EVENT) hide();
}

bool TervolanApplicationAboutDialog::on_delete_event(GdkEventAny*) {
  hide();
  // True ends the handling of the event here; with false GTK would go on to destroy the window.
  return true;
}
