#include "client/gui/about_dialog.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/gui/app_icon.h"
#include "client/gui/gui_test_support.h"

namespace {

TEST(AboutDialog, ReflowLicence) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"one line", "one line"},
      {"a\nb", "a b"},               // a wrapped line joins the next
      {"a\n\nb", "a\n\nb"},          // a blank line stays a paragraph break
      {"a\n\n\nb", "a\n\n b"},       // the third break is a line break on its own
      {"a\n\n\n\nb", "a\n\n\n\nb"},  // two blank lines stay two
      {"end\n", "end "},             // a final break is a line break like any other
      {"p1 l1\np1 l2\n\np2", "p1 l1 p1 l2\n\np2"},
  };
  for (const Case& c : cases) EXPECT_EQ(tervolan_reflow_licence(c.in), c.out) << c.in;
}

TEST(AboutDialog, ShowsTheProgram) {
  Gtk::Window parent;
  auto logo = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, 48, 48);
  TervolanApplicationAboutDialog dialog(parent, "/opt/tervolan/bin", logo);
  EXPECT_EQ(dialog.get_program_name(), "Tervolan");
  EXPECT_EQ(dialog.get_version(), "v0.25.0");
  EXPECT_EQ(dialog.get_comments(), "Tervolan User Interface\n (installed in /opt/tervolan/bin)");
  EXPECT_EQ(dialog.get_license_type(), Gtk::LICENSE_CUSTOM);
  EXPECT_TRUE(dialog.get_wrap_license());
  const std::string licence = dialog.get_license();
  EXPECT_EQ(licence, tervolan_reflow_licence(tervolan_licence_text()));
  EXPECT_NE(licence.find("\n\n"), std::string::npos) << "paragraphs kept";
  EXPECT_EQ(licence.find("copy\nof"), std::string::npos) << "lines joined";
  EXPECT_FALSE(dialog.get_website().empty());
  EXPECT_FALSE(dialog.get_website_label().empty());
  EXPECT_EQ(dialog.get_logo(), logo);
  EXPECT_EQ(dialog.get_transient_for(), &parent);
  EXPECT_TRUE(dialog.get_modal());
  EXPECT_TRUE(dialog.get_authors().empty());
  EXPECT_TRUE(dialog.get_artists().empty());
  EXPECT_TRUE(dialog.get_documenters().empty());
  EXPECT_TRUE(dialog.get_translator_credits().empty());
}

TEST(AboutDialog, ClosingOnlyHides) {
  Gtk::Window parent;
  TervolanApplicationAboutDialog dialog(parent, "/opt/tervolan/bin", {});
  // The Close button, Escape (cancel) and the window manager's close all hide it; it can then be
  // shown again, the same dialog.
  dialog.present();
  tervolan_test_pump();
  Gtk::Button* close = nullptr;
  for (Gtk::Widget* child : dialog.get_action_area()->get_children()) {
    auto* button = dynamic_cast<Gtk::Button*>(child);
    if (button && button->get_label() == "_Close") close = button;
  }
  ASSERT_NE(close, nullptr);
  close->clicked();
  EXPECT_FALSE(dialog.get_visible());

  dialog.present();
  dialog.response(Gtk::RESPONSE_CANCEL);
  EXPECT_FALSE(dialog.get_visible());

  dialog.present();
  tervolan_test_pump();
  tervolan_test_send_delete(dialog);
  ASSERT_NE(dialog.gobj(), nullptr) << "not destroyed";
  EXPECT_FALSE(dialog.get_visible());
  dialog.present();
  EXPECT_TRUE(dialog.get_visible());
  dialog.hide();
}

TEST(AboutDialog, Screenshot) {
  Gtk::Window parent;
  auto logo = tervolan_load_app_icon(Gtk::IconTheme::create(), TERVOLAN_BIN_DIR);
  TervolanApplicationAboutDialog dialog(parent, TERVOLAN_BIN_DIR, logo);
  dialog.present();
  EXPECT_FALSE(tervolan_test_screenshot(dialog, "gui-about-dialog").empty());
}

// Collects the warnings of the program's own (default) log domain while it lives.
class WarningCapture {
 public:
  WarningCapture() {
    id_ = g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, &WarningCapture::handle, this);
  }
  ~WarningCapture() { g_log_remove_handler(nullptr, id_); }
  std::vector<std::string> messages;

 private:
  static void handle(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<WarningCapture*>(self)->messages.push_back(message);
  }
  guint id_;
};

TEST(AppIcon, LoadsFromTheProgramDirectory) {
  // The build puts the icon beside the programs, this test binary included.
  auto icon = tervolan_load_app_icon(Gtk::IconTheme::create(), TERVOLAN_BIN_DIR);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->get_width(), 48);
  EXPECT_EQ(icon->get_height(), 48);
  EXPECT_TRUE(icon->get_has_alpha());
}

TEST(AppIcon, MissingIconIsAWarningAndNoIcon) {
  char* dir = g_dir_make_tmp("tervolan-icon-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  auto theme = Gtk::IconTheme::create();
  theme->set_search_path(std::vector<Glib::ustring>{});  // nothing but the empty folder
  WarningCapture warnings;
  EXPECT_FALSE(tervolan_load_app_icon(theme, dir));
  ASSERT_EQ(warnings.messages.size(), 1u);
  const std::string& message = warnings.messages[0];
  EXPECT_NE(message.find(": Could not load application icon: "), std::string::npos) << message;
  EXPECT_EQ(message.back(), '\n');
  g_rmdir(dir);
  g_free(dir);
}

}  // namespace
