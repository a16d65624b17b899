/*
 * Drives the connection form through its accessors and GTK responses and checks layout, port
 * limits, the password toggle, typed answers and accessible names. Tests of the answers attach a
 * ResponseRecorder before triggering anything, then compare the whole recorded sequence, so an
 * extra or misplaced response fails too. Closing the window must hide the dialog yet leave it
 * usable, since its owner decides when to drop it.
 */
#include "client/gui/connection_dialog.h"

#include <atkmm/relation.h>
#include <atkmm/relationset.h>
#include <gtest/gtest.h>

#include <vector>

#include "client/gui/gui_test_support.h"

namespace {

using Response = TervolanApplicationConnectionDialog::Response;

// The labels of the dialog's action buttons, in order.
std::vector<std::string> button_labels(Gtk::Dialog& dialog) {
  std::vector<std::string> labels;
  for (Gtk::Widget* child : dialog.get_action_area()->get_children())
    if (auto* button = dynamic_cast<Gtk::Button*>(child)) labels.push_back(button->get_label());
  return labels;
}

// Collects the typed responses in the order they arrive. The connected lambda keeps a pointer to
// this object, so a recorder must not be copied or moved and must exist while the dialog can still
// emit.
struct ResponseRecorder {
  std::vector<Response> seen;
  explicit ResponseRecorder(TervolanApplicationConnectionDialog& dialog) {
    dialog.signal_typed_response().connect([this](Response r) { seen.push_back(r); });
  }
};

TEST(ConnectionDialog, TitleFieldsAndButtons) {
  TervolanApplicationConnectionDialog dialog;
  EXPECT_EQ(dialog.get_title(), "Server Connection");
  EXPECT_EQ(dialog.get_border_width(), 5u);
  int width = 0, height = 0;
  dialog.get_default_size(width, height);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 100);
  EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Close", "Apply", "Scan LAN"}));

  // Rows in order: address, port, user name, password with its toggle at the end.
  std::vector<Gtk::Widget*> rows = dialog.get_content_area()->get_children();
  // At least four, because the content area also holds the box with the action buttons. It is
  // fatal because the rows are indexed below.
  ASSERT_GE(rows.size(), 4u);
  const Gtk::Widget* inputs[] = {&dialog.host_entry(), &dialog.port_entry(), &dialog.user_entry(),
                                 &dialog.pass_entry()};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(inputs[i]->get_parent(), rows[i]) << "row " << i;
  // The toggle shares the fourth row with the password entry.
  EXPECT_EQ(dialog.pass_show_tglbtn().get_parent(), rows[3]);
  EXPECT_EQ(dialog.pass_show_tglbtn().get_label(), "Show");
  EXPECT_FALSE(dialog.pass_entry().get_visibility());
  EXPECT_TRUE(dialog.host_entry().get_visibility());
}

TEST(ConnectionDialog, PortHoldsOnlyValidPorts) {
  TervolanApplicationConnectionDialog dialog;
  Gtk::SpinButton& port = dialog.port_entry();
  EXPECT_EQ(port.get_value_as_int(), 8080);
  EXPECT_EQ(port.get_digits(), 0u);
  double min = 0, max = 0, step = 0, page = 0;
  port.get_range(min, max);
  port.get_increments(step, page);
  EXPECT_EQ(min, 1);
  EXPECT_EQ(max, 65535);
  EXPECT_EQ(step, 1);
  EXPECT_EQ(page, 10);

  // Out-of-range text is moved to the nearest limit instead of being rejected: 0 becomes 1 and
  // 65536 becomes 65535.
  struct Case {
    const char* typed;
    int value;
  } cases[] = {{"0", 1}, {"65536", 65535}, {"70000", 65535}, {"443", 443}};
  for (const Case& c : cases) {
    port.set_text(c.typed);
    // Setting the text leaves the value as it was; update() parses and clamps it, as leaving the
    // field would.
    port.update();
    EXPECT_EQ(port.get_value_as_int(), c.value) << c.typed;
  }
}

// Switches in both directions, since the label and the visibility have to change together each
// time.
TEST(ConnectionDialog, ShowTogglesPasswordVisibility) {
  TervolanApplicationConnectionDialog dialog;
  dialog.pass_show_tglbtn().set_active(true);
  EXPECT_TRUE(dialog.pass_entry().get_visibility());
  EXPECT_EQ(dialog.pass_show_tglbtn().get_label(), "Hide");
  dialog.pass_show_tglbtn().set_active(false);
  EXPECT_FALSE(dialog.pass_entry().get_visibility());
  EXPECT_EQ(dialog.pass_show_tglbtn().get_label(), "Show");
}

TEST(ConnectionDialog, ButtonsGiveTypedResponses) {
  TervolanApplicationConnectionDialog dialog;
  ResponseRecorder recorder(dialog);
  dialog.response(Gtk::RESPONSE_CLOSE);
  dialog.response(Gtk::RESPONSE_APPLY);
  // Goes through the real button, which also checks that it was added with the id the dialog maps
  // to kScanLan.
  dialog.scan_btn().clicked();
  dialog.response(Gtk::RESPONSE_OK);  // not one of the dialog's: ignored
  EXPECT_EQ(recorder.seen,
            (std::vector<Response>{Response::kClose, Response::kApply, Response::kScanLan}));
}

TEST(ConnectionDialog, ScanLanCanBeMadeInsensitive) {
  TervolanApplicationConnectionDialog dialog;
  EXPECT_TRUE(dialog.scan_btn().get_sensitive());
  dialog.set_scan_sensitive(false);
  EXPECT_FALSE(dialog.scan_btn().get_sensitive());
  dialog.set_scan_sensitive(true);
  EXPECT_TRUE(dialog.scan_btn().get_sensitive());
}

TEST(ConnectionDialog, WindowManagerCloseHidesAndReportsDeleted) {
  TervolanApplicationConnectionDialog dialog;
  ResponseRecorder recorder(dialog);
  // Shown first, so that finding it invisible later proves the close has hidden it.
  dialog.show();
  tervolan_test_pump();
  tervolan_test_send_delete(dialog);
  EXPECT_EQ(recorder.seen, std::vector<Response>{Response::kDeleted});
  // Not destroyed under its owner, which drops it when it likes.
  ASSERT_NE(dialog.gobj(), nullptr);
  EXPECT_FALSE(dialog.get_visible());
  // Uses a child widget after the close, which needs the form's contents to be intact.
  dialog.host_entry().set_text("still usable");
}

TEST(ConnectionDialog, EveryInputIsNamedByItsLabel) {
  TervolanApplicationConnectionDialog dialog;
  struct Case {
    Gtk::Widget* input;
    const char* name;
  } cases[] = {{&dialog.host_entry(), "Address"},    {&dialog.port_entry(), "Port"},
               {&dialog.user_entry(), "Username"},   {&dialog.pass_entry(), "Password"},
               {&dialog.pass_show_tglbtn(), "Show"}, {&dialog.scan_btn(), "Scan LAN"}};
  // The accessible names lack the colon that the visible labels carry.
  for (const Case& c : cases) EXPECT_EQ(tervolan_test_accessible_name(*c.input), c.name);

  // The entries are also labelled by their label through the ATK relation.
  auto relation = dialog.host_entry().get_accessible()->get_relation_set()->get_relation(
      Atk::RELATION_LABELLED_BY);
  ASSERT_TRUE(relation);
  std::vector<Glib::RefPtr<Atk::Object>> targets = relation->get_target();
  // One target, so a screen reader is not given two labels for the same field.
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0]->get_name(), "Address:");
}

TEST(ConnectionDialog, Screenshot) {
  TervolanApplicationConnectionDialog dialog;
  dialog.host_entry().set_text("127.0.0.1");
  dialog.user_entry().set_text("admin");
  dialog.pass_entry().set_text("secret");
  dialog.show();
  // An empty result counts as failure; the picture itself is not compared.
  EXPECT_FALSE(tervolan_test_screenshot(dialog, "gui-connection-dialog").empty());
}

}  // namespace
