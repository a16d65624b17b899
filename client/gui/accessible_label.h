// Ties a form's label to its input so that screen readers, and tests that drive the window
// through the accessibility bus, find the input by its label.
#pragma once

#include <gtkmm/label.h>

#include <string>

// Makes `label` the mnemonic label of `input` (the ATK labelled-by relation) and names the
// input's accessible after the label's text without its trailing colon ("Address:" -> "Address").
void tervolan_label_input(Gtk::Label& label, Gtk::Widget& input);

// A label's text as an accessible name: without a trailing colon.
std::string tervolan_accessible_label_text(const std::string& label_text);
