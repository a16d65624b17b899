#include "client/gui/accessible_label.h"

#include <atkmm/object.h>

std::string tervolan_accessible_label_text(const std::string& label_text) {
  std::string name = label_text;
  if (!name.empty() && name.back() == ':') name.pop_back();
  return name;
}

void tervolan_label_input(Gtk::Label& label, Gtk::Widget& input) {
  label.set_mnemonic_widget(input);
  // GTK names a button after its text but leaves an entry or spin button unnamed; the relation
  // alone is not enough for tools that look controls up by name.
  if (auto accessible = input.get_accessible())
    accessible->set_name(tervolan_accessible_label_text(label.get_text()));
}
