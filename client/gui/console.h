// The Console page: a read-only text view that grows at the end and follows it, the command
// entry below it (for the serial link, disabled until a port is open), and the log handler that
// shows warnings and results there while the window exists.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>

#include <string>

// The console text view.
class TervolanConsole : public Gtk::TextView {
 public:
  TervolanConsole();
  ~TervolanConsole() override;
  // Adds `text` at the end and scrolls to it.
  void append(const std::string& text);

 private:
  sigc::connection rescroll_;
};

// The page: the console in a scrolled window and the command entry.
class TervolanConsolePage : public Gtk::Box {
 public:
  TervolanConsolePage();
  ~TervolanConsolePage() override;

  TervolanConsole& console() { return console_; }
  Gtk::Entry& command_entry() { return command_entry_; }

 private:
  Gtk::ScrolledWindow scrolled_;
  TervolanConsole console_;
  Gtk::Entry command_entry_;
};

// Shows log messages on `console` (formatted as the command line shows them; traces only when
// `verbose`), or on standard error while there is none (nullptr).
void tervolan_console_log_install(TervolanConsole* console, bool verbose);
