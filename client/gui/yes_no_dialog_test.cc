/*
 * Sends GTK responses to real dialogs and checks two separate outputs: the question's callback,
 * which gets at most one answer per question, and the typed signal, which fires for each response
 * sent. Every test builds its own dialog, so no stored callback carries over. Effects of
 * response() can be checked right after it, since the handlers run inside that call, while a
 * window-manager close has to go through the main loop first.
 */
#include "client/gui/yes_no_dialog.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/gui/gui_test_support.h"

namespace {

using Response = TervolanApplicationYesNoDialog::Response;

TEST(YesNoDialog, CreationState) {
  TervolanApplicationYesNoDialog d;
  EXPECT_EQ(d.get_title(), "Confirmation");
  EXPECT_EQ(d.get_border_width(), 5u);
  EXPECT_FALSE(d.get_visible());  // hidden until a question comes
  EXPECT_EQ(d.question_label().get_text(), "?");
  std::vector<Glib::ustring> buttons;
  // Children come back in packing order, so this also pins No before Yes. The cast holds only
  // while the action area contains nothing but buttons.
  for (Gtk::Widget* child : d.get_action_area()->get_children())
    buttons.push_back(static_cast<Gtk::Button*>(child)->get_label());
  EXPECT_EQ(buttons, (std::vector<Glib::ustring>{"No", "Yes"}));
  EXPECT_EQ(d.get_widget_for_response(Gtk::RESPONSE_NO)->get_accessible()->get_name(), "No");
  EXPECT_EQ(d.get_widget_for_response(Gtk::RESPONSE_YES)->get_accessible()->get_name(), "Yes");
}

TEST(YesNoDialog, AnswersReachTheQuestionsCallbackOnce) {
  struct Case {
    int gtk_response;
    Response typed;
    std::vector<int> answers;  // 1 yes, 0 no
  } cases[] = {
      {Gtk::RESPONSE_YES, Response::kYes, {1}},
      {Gtk::RESPONSE_NO, Response::kNo, {0}},
      {Gtk::RESPONSE_CLOSE, Response::kNo, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gtk_response);
    TervolanApplicationYesNoDialog d;
    std::vector<int> answers;
    std::vector<Response> typed;
    d.signal_typed_response().connect([&](Response r) { typed.push_back(r); });
    d.ask("Do you really want to delete the device?", [&](bool yes) { answers.push_back(yes); });
    EXPECT_TRUE(d.get_visible());
    EXPECT_EQ(d.question_label().get_text(), "Do you really want to delete the device?");
    d.response(c.gtk_response);
    EXPECT_FALSE(d.get_visible());
    // A second answer without a new question reaches nobody.
    d.response(c.gtk_response);
    // The first response takes the callback out, but the signal fires both times: RESPONSE_CLOSE
    // gives answers {0} and typed {kNo, kNo}.
    EXPECT_EQ(answers, c.answers);
    EXPECT_EQ(typed, (std::vector<Response>{c.typed, c.typed}));
  }
}

TEST(YesNoDialog, ASecondQuestionReplacesTheFirst) {
  TervolanApplicationYesNoDialog d;
  std::vector<std::pair<int, bool>> answers;
  // Each callback tags its answer with its question's number, so {2, true} alone shows that the
  // first was dropped without even a No.
  d.ask("first?", [&](bool yes) { answers.emplace_back(1, yes); });
  d.ask("second?", [&](bool yes) { answers.emplace_back(2, yes); });
  EXPECT_EQ(d.question_label().get_text(), "second?");
  d.response(Gtk::RESPONSE_YES);
  EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{2, true}}));
}

TEST(YesNoDialog, TheQuestionIsPlainText) {
  TervolanApplicationYesNoDialog d;
  d.ask("Delete <b>Kitchen & Co</b>?");
  EXPECT_EQ(d.question_label().get_text(), "Delete <b>Kitchen & Co</b>?");
  EXPECT_FALSE(d.question_label().get_use_markup());
  d.response(Gtk::RESPONSE_NO);  // without a callback: nothing to call
  EXPECT_FALSE(d.get_visible());
}

TEST(YesNoDialog, CallbackMayAskTheNextQuestion) {
  TervolanApplicationYesNoDialog d;
  std::vector<bool> second;
  // The inner ask runs while the first answer is still being delivered. The dialog hides before it
  // calls the callback; hiding afterwards would take the second question off the screen.
  d.ask("first?", [&](bool) { d.ask("second?", [&](bool yes) { second.push_back(yes); }); });
  d.response(Gtk::RESPONSE_YES);
  EXPECT_TRUE(d.get_visible());
  EXPECT_EQ(d.question_label().get_text(), "second?");
  d.response(Gtk::RESPONSE_NO);
  EXPECT_EQ(second, std::vector<bool>{false});
}

// Closed by the window manager, the dialog hides without answering and shows the next question.
TEST(YesNoDialog, SurvivesAWindowManagerClose) {
  TervolanApplicationYesNoDialog d;
  std::vector<int> answers;
  std::vector<Response> typed;
  d.signal_typed_response().connect([&](Response r) { typed.push_back(r); });
  d.ask("first?", [&](bool yes) { answers.push_back(yes); });
  tervolan_test_settle(d);
  // This only queues the delete event, so its effect shows once the main loop has run.
  d.close();
  tervolan_test_settle(d);
  EXPECT_FALSE(d.get_visible());
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(typed, std::vector<Response>{Response::kDeleted});

  // The first callback stays stored after the close until this call replaces it. Adding 10 tells
  // them apart: Yes gives 11 here, where the first would have pushed 1.
  d.ask("second?", [&](bool yes) { answers.push_back(yes + 10); });
  tervolan_test_settle(d);
  EXPECT_TRUE(d.get_visible());
  EXPECT_TRUE(d.get_mapped());
  d.response(Gtk::RESPONSE_YES);
  EXPECT_EQ(answers, std::vector<int>{11});
}

TEST(YesNoDialog, Screenshot) {
  TervolanApplicationYesNoDialog d;
  d.ask("Do you really want to delete the device?");
  std::string path = tervolan_test_screenshot(d, "gui-yes-no-dialog");
  ASSERT_FALSE(path.empty());
  d.response(Gtk::RESPONSE_NO);
}

}  // namespace
