#include "client/gui/save_data_dialog.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <vector>

#include "client/gui/gui_test_support.h"

namespace {

using Response = TervolanApplicationSaveDataDialog::Response;

// Whether `filter` lets a file of that name through.
bool passes(const Glib::RefPtr<Gtk::FileFilter>& filter, const char* file) {
  GtkFileFilterInfo info = {};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = file;
  return gtk_file_filter_filter(filter->gobj(), &info);
}

// A folder of its own for a test, removed with what was written into it.
class TempFolder {
 public:
  TempFolder() : path_(g_dir_make_tmp("tervolan-save-XXXXXX", nullptr)) {}
  ~TempFolder() {
    for (const std::string& file : files_) g_remove(file.c_str());
    g_rmdir(path_.c_str());
  }
  void touch(const char* name) {
    files_.push_back(path_ + "/" + name);
    g_file_set_contents(files_.back().c_str(), "", 0, nullptr);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

TEST(SaveDataDialog, CreationState) {
  TervolanApplicationSaveDataDialog d;
  EXPECT_EQ(d.get_title(), "Save Data");
  EXPECT_EQ(d.get_action(), Gtk::FILE_CHOOSER_ACTION_SAVE);
  EXPECT_FALSE(d.get_do_overwrite_confirmation());
  std::vector<Glib::ustring> buttons;
  for (Gtk::Widget* child : d.get_action_area()->get_children())
    buttons.push_back(static_cast<Gtk::Button*>(child)->get_label());
  EXPECT_EQ(buttons, (std::vector<Glib::ustring>{"Cancel", "Save"}));
  EXPECT_EQ(d.get_response_for_widget(*d.get_widget_for_response(Gtk::RESPONSE_APPLY)),
            Gtk::RESPONSE_APPLY);

  // Started without export options: 0 and 600 s.
  EXPECT_EQ(d.minage_entry().get_text(), "0");
  EXPECT_EQ(d.maxage_entry().get_text(), "600");
  EXPECT_EQ(d.minage_entry().get_input_purpose(), Gtk::INPUT_PURPOSE_DIGITS);
  EXPECT_EQ(d.maxage_entry().get_input_purpose(), Gtk::INPUT_PURPOSE_DIGITS);
  EXPECT_EQ(d.minage_entry().get_accessible()->get_name(), "Min age (s)");
  EXPECT_EQ(d.maxage_entry().get_accessible()->get_name(), "Max age (s)");
}

TEST(SaveDataDialog, FiltersInOrderEachWithItsPattern) {
  TervolanApplicationSaveDataDialog d;
  auto filters = d.list_filters();
  ASSERT_EQ(filters.size(), 3u);
  const char* names[] = {"JSON", "CSV", "Plain text"};
  const char* files[] = {"data.json", "data.csv", "data.txt"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(filters[i]->get_name(), names[i]);
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(passes(filters[i], files[j]), i == j) << files[j];
  }
}

TEST(SaveDataDialog, FormatFollowsTheCurrentFilter) {
  struct Case {
    const char* option;  // --format
    const char* filter;  // current at creation
    const char* format;
  } cases[] = {
      {"json", "JSON", "json"},
      {"csv", "CSV", "csv"},
      {"txt", "Plain text", "txt"},
      // Any other value chooses nothing itself: the chooser starts on its first filter.
      {"xml", "JSON", "json"},
      {"", "JSON", "json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    TervolanApplicationSaveDataDialog d(0, 600, c.option);
    ASSERT_TRUE(d.get_filter());
    EXPECT_EQ(d.get_filter()->get_name(), c.filter);
    EXPECT_EQ(d.format(), c.format);
  }

  // The user's choice counts, and a filter that is not one of ours means plain text.
  TervolanApplicationSaveDataDialog d(0, 600, "json");
  d.set_filter(d.list_filters()[2]);
  EXPECT_EQ(d.format(), "txt");
  d.set_filter(d.list_filters()[1]);
  EXPECT_EQ(d.format(), "csv");
  auto other = Gtk::FileFilter::create();
  other->set_name("All files");
  other->add_pattern("*");
  d.add_filter(other);
  d.set_filter(other);
  EXPECT_EQ(d.format(), "");
}

TEST(SaveDataDialog, AgesFromTheEntries) {
  TervolanApplicationSaveDataDialog d(60, 3600, "csv");
  EXPECT_EQ(d.minage_entry().get_text(), "60");
  EXPECT_EQ(d.maxage_entry().get_text(), "3600");
  EXPECT_EQ(d.min_age(), 60);
  EXPECT_EQ(d.max_age(), 3600);
  struct Case {
    const char* text;
    int seconds;
  } cases[] = {{"120", 120}, {"", 0}, {"abc", 0}, {"42s", 42}, {" 7", 7}, {"99999999999", INT_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    d.minage_entry().set_text(c.text);
    d.maxage_entry().set_text(c.text);
    EXPECT_EQ(d.min_age(), c.seconds);
    EXPECT_EQ(d.max_age(), c.seconds);
  }
}

TEST(SaveDataDialog, FileNameAsTyped) {
  TempFolder folder;
  TervolanApplicationSaveDataDialog d;
  d.set_current_folder(folder.path());
  d.set_current_name("kitchen");  // no extension is added for the filter
  d.show();
  tervolan_test_settle(d);
  EXPECT_EQ(d.file_name(), folder.path() + "/kitchen");
  d.hide();
}

// Runs the main loop until `seen` holds something or a second has passed.
void wait_for_response(Gtk::Window& window, const std::vector<Response>& seen) {
  for (int i = 0; i < 100 && seen.empty(); ++i) {
    g_usleep(10000);
    tervolan_test_settle(window);
  }
}

TEST(SaveDataDialog, Responses) {
  TempFolder folder;
  TervolanApplicationSaveDataDialog d;
  std::vector<Response> seen;
  d.signal_typed_response().connect([&](Response r) { seen.push_back(r); });
  d.set_current_folder(folder.path());
  d.set_current_name("kitchen.csv");
  d.show();
  tervolan_test_settle(d);
  d.response(Gtk::RESPONSE_APPLY);
  wait_for_response(d, seen);  // the chooser looks the folder up first, then answers
  d.response(Gtk::RESPONSE_CANCEL);
  d.response(Gtk::RESPONSE_OK);  // not one of the dialog's answers
  d.close();
  tervolan_test_settle(d);
  EXPECT_EQ(seen, (std::vector<Response>{Response::kSave, Response::kCancel, Response::kDeleted}));
}

// The chooser holds Save back until a file is named, so the owner never gets an empty name.
TEST(SaveDataDialog, NoSaveWithoutAName) {
  TempFolder folder;
  TervolanApplicationSaveDataDialog d;
  std::vector<Response> seen;
  d.signal_typed_response().connect([&](Response r) { seen.push_back(r); });
  d.set_current_folder(folder.path());
  d.show();
  tervolan_test_settle(d);
  d.response(Gtk::RESPONSE_APPLY);
  wait_for_response(d, seen);
  EXPECT_TRUE(seen.empty());
}

TEST(SaveDataDialog, Screenshot) {
  TempFolder folder;
  folder.touch("kitchen.json");
  folder.touch("kitchen.csv");
  folder.touch("cellar.json");
  TervolanApplicationSaveDataDialog d(0, 600, "json");
  d.set_current_folder(folder.path());
  d.set_current_name("living-room.json");
  d.show();
  tervolan_test_settle(d);
  g_usleep(200000);  // the folder is listed asynchronously
  tervolan_test_settle(d);
  ASSERT_FALSE(tervolan_test_screenshot(d, "gui-save-data-dialog").empty());
}

}  // namespace
