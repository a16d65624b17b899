#include "client/gui/save_data_dialog.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "client/gui/entry_number.h"

namespace {

// The filters, in the chooser's order: name, pattern and the export format each stands for.
struct Filter {
  const char* name;
  const char* pattern;
  const char* format;
};
constexpr Filter kFilters[] = {
    {"JSON", "*.json", "json"}, {"CSV", "*.csv", "csv"}, {"Plain text", "*.txt", "txt"}};

void pack_age(Gtk::Box& row, const char* text, const char* name, Gtk::Entry& entry, int seconds) {
  auto* label = Gtk::manage(new Gtk::Label(text));
  label->set_mnemonic_widget(entry);
  entry.get_accessible()->set_name(name);
  entry.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
  entry.set_width_chars(8);  // room for a week in seconds, not a whole row
  entry.set_text(std::to_string(seconds));
  row.pack_start(*label, false, false);
  row.pack_start(entry, false, false);
}

}  // namespace

TervolanApplicationSaveDataDialog::TervolanApplicationSaveDataDialog(int min_age, int max_age,
                                                                     const std::string& format)
    : TervolanTypedDialog({{Gtk::RESPONSE_APPLY, Response::kSave},
                           {Gtk::RESPONSE_CANCEL, Response::kCancel},
                           {Gtk::RESPONSE_DELETE_EVENT, Response::kDeleted}},
                          "Save Data", Gtk::FILE_CHOOSER_ACTION_SAVE) {
  auto* ages = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 10));
  pack_age(*ages, "Min age (s):", "Min age (s)", minage_entry_, min_age);
  pack_age(*ages, "Max age (s):", "Max age (s)", maxage_entry_, max_age);
  ages->show_all();
  set_extra_widget(*ages);

  add_button("Cancel", Gtk::RESPONSE_CANCEL);
  add_button("Save", Gtk::RESPONSE_APPLY);  // the chooser accepts a typed name with APPLY too

  for (const Filter& f : kFilters) {
    auto filter = Gtk::FileFilter::create();
    filter->set_name(f.name);
    filter->add_pattern(f.pattern);
    add_filter(filter);
    if (format == f.format) set_filter(filter);
  }
  // An export file is written again and again under the same name: no question each time.
  set_do_overwrite_confirmation(false);
  show_all_children();
}

std::string TervolanApplicationSaveDataDialog::file_name() const {
  return get_filename();
}

std::string TervolanApplicationSaveDataDialog::format() const {
  Glib::RefPtr<const Gtk::FileFilter> filter = get_filter();
  if (!filter) return "";
  Glib::ustring name = filter->get_name();
  for (const Filter& f : kFilters)
    if (name == f.name) return f.format;
  return "";
}

int TervolanApplicationSaveDataDialog::min_age() const {
  return tervolan_entry_int(minage_entry_.get_text());
}

int TervolanApplicationSaveDataDialog::max_age() const {
  return tervolan_entry_int(maxage_entry_.get_text());
}
