#include "client/gui/console.h"

#include <glibmm/main.h>

#include <cstdio>

#include "client/core/log_handler.h"

namespace {

TervolanConsole* shown_on = nullptr;
bool verbose_log = false;

void handler(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  std::optional<std::string> text = tervolan_client_log_format(domain, level, message, verbose_log);
  if (!text) return;
  if (shown_on) {
    shown_on->append(*text);
    return;
  }
  FILE* stream = (level & G_LOG_LEVEL_MESSAGE) ? stdout : stderr;
  fputs(text->c_str(), stream);
  fflush(stream);
}

}  // namespace

TervolanConsole::TervolanConsole() {
  set_editable(false);
  set_cursor_visible(false);
  // Sensors print tables aligned with spaces.
  set_monospace(true);
  get_accessible()->set_name("Console");
}

void TervolanConsole::append(const std::string& text) {
  Glib::RefPtr<Gtk::TextBuffer> buffer = get_buffer();
  buffer->insert(buffer->end(), text);
  // A mark, unlike an iterator, is scrolled to once the new text has been laid out.
  Glib::RefPtr<Gtk::TextMark> end = buffer->get_mark("end");
  if (!end) end = buffer->create_mark("end", buffer->end(), false);
  buffer->move_mark(end, buffer->end());
  scroll_to(end, 0);
  // Lines laid out later (a burst of many appends) change the heights that scroll went by: once
  // the view has laid everything out, scroll to the end again.
  if (!rescroll_.connected())
    rescroll_ = Glib::signal_idle().connect(
        [this] {
          Glib::RefPtr<Gtk::TextMark> mark = get_buffer()->get_mark("end");
          if (mark) scroll_to(mark, 0);
          return false;
        },
        G_PRIORITY_LOW);
}

TervolanConsole::~TervolanConsole() {
  rescroll_.disconnect();
}

TervolanConsolePage::TervolanConsolePage() : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5) {
  scrolled_.set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);
  scrolled_.add(console_);
  pack_start(scrolled_, true, true, 0);
  command_entry_.set_sensitive(false);
  command_entry_.get_accessible()->set_name("Command to the sensor");
  command_entry_.set_placeholder_text("Command to the sensor");
  pack_end(command_entry_, false, true, 0);
}

TervolanConsolePage::~TervolanConsolePage() {
  if (shown_on == &console_) shown_on = nullptr;
}

void tervolan_console_log_install(TervolanConsole* console, bool verbose) {
  shown_on = console;
  verbose_log = verbose;
  g_log_set_default_handler(handler, nullptr);
}
