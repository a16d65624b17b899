#include "client/gui/about_dialog.h"

namespace {

// Kept with hard line breaks so that it reads well here; reflowed before it is shown.
constexpr std::string_view kLicence =
    "Copyright (C) the Tervolan developers.\n"
    "\n"
    "Permission is hereby granted, free of charge, to any person obtaining a copy\n"
    "of this software and its documentation, to use, copy, modify, merge, publish\n"
    "and distribute it, subject to the condition that this notice is kept in all\n"
    "copies or substantial portions of the software.\n"
    "\n"
    "The software is provided \"as is\", without warranty of any kind, express or\n"
    "implied. In no event shall the authors be liable for any claim, damages or\n"
    "other liability arising from the software or its use, including the loss of\n"
    "measurements or the failure of an alert to be sent.\n";

}  // namespace

std::string_view tervolan_licence_text() {
  return kLicence;
}

std::string tervolan_reflow_licence(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') {
      out += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      out += "\n\n";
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
  if (response_id == Gtk::RESPONSE_CANCEL || response_id == Gtk::RESPONSE_DELETE_EVENT) hide();
}

bool TervolanApplicationAboutDialog::on_delete_event(GdkEventAny*) {
  hide();
  return true;
}
