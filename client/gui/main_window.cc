/*
 * Builds and wires the window, then relays between the widgets and the core. User actions arrive
 * as GTK signals and leave through app_ or dialogs_; reports from the core arrive through the
 * listener overrides and go on to panel_, history_page_ or dialogs_. app_ is null until attach()
 * runs, so the handlers that use it test it first. show_usb_state() keeps the USB items and the
 * command entry in step with the port.
 */
#include "client/gui/main_window.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/icontheme.h>
#include <gtkmm/separatormenuitem.h>

#include <cstdlib>

#include "client/core/history.h"
#include "client/gui/app_icon.h"
#include "common/log.h"

namespace {

// A battery class rule wins over the plain blue one because its selector is more specific. The
// class names must match those TervolanReadingsPanel handles on its battery bar.
constexpr const char* kStyle =
    "progress, trough {min-height: 8px;}\n"
    "progress {background-color: steelblue;}\n"
    ".battery-ok progress {background-color: lawngreen;}\n"
    ".battery-low progress {background-color: orange;}\n"
    ".battery-crit progress {background-color: red;}\n";

}  // namespace

TervolanMainWindow::TervolanMainWindow(const std::string& program_dir) {
  set_title("Tervolan");
  Glib::RefPtr<Gdk::Pixbuf> icon =
      tervolan_load_app_icon(Gtk::IconTheme::get_default(), program_dir);
  if (icon) set_icon(icon);
  dialogs_ = std::make_unique<TervolanWindowDialogs>(*this, program_dir, icon);
  set_border_width(10);
  set_default_size(600, 550);
  set_position(Gtk::WIN_POS_CENTER);
  build_menus();
  install_style();

  panel_.device_combo().signal_changed().connect(
      sigc::mem_fun(*this, &TervolanMainWindow::on_device_combo_changed));
  panel_.config_btn().signal_clicked().connect(
      sigc::mem_fun(*this, &TervolanMainWindow::on_config_btn_clicked));
  history_page_.signal_span_changed().connect([this](int span) {
    if (app_) app_->devices().set_history_span(span);
  });
  console_page_.console().get_buffer()->signal_changed().connect(
      sigc::mem_fun(*this, &TervolanMainWindow::on_console_buffer_changed));

  column_.pack_start(menu_bar_, false, false, 0);
  column_.pack_start(panel_, false, false, 0);
  column_.pack_start(notebook_, true, true, 0);
  // Page order matters: Console is page 1, the number on_connect_clicked() switches to.
  notebook_.append_page(history_page_, "History");
  notebook_.append_page(console_page_, "Console");
  add(column_);
  show_all();
}

TervolanMainWindow::~TervolanMainWindow() = default;

// Only a plain pointer to app is kept, so app must outlive the window's use of it. The USB
// callbacks capture this, so the window must exist for as long as they can be called.
void TervolanMainWindow::attach(TervolanApplication& app) {
  app_ = &app;
  dialogs_->attach(app);
  app.usb().set_receiver([this](const std::string& text) { console_page_.console().append(text); });
  app.usb().set_lost([this] { show_usb_state(false); });
  app.follow_servers();
  app.start_timer();
  // The first test of the configured address; when it fails, the timer's next tick scans.
  app.find_server(false, [](TervolanConnection::TestOutcome) {});
}

void TervolanMainWindow::build_menus() {
  struct Menu {
    Gtk::MenuItem& title;
    Gtk::Menu& menu;
  };
  file_menu_.append(save_data_item_);
  file_menu_.append(clear_item_);
  file_menu_.append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
  file_menu_.append(quit_item_);
  server_menu_.append(connection_item_);
  server_menu_.append(server_config_item_);
  // The action items work on an open port: disabled until one is.
  usb_menu_.append(connect_item_);
  for (Gtk::MenuItem* item : {&wifi_item_, &auth_item_, &save_item_, &reboot_item_, &reset_item_}) {
    usb_menu_.append(*item);
    item->set_sensitive(false);
  }
  help_menu_.append(about_item_);
  for (Menu m : {Menu{file_menu_item_, file_menu_}, Menu{server_menu_item_, server_menu_},
                 Menu{usb_menu_item_, usb_menu_}, Menu{help_menu_item_, help_menu_}}) {
    m.title.set_submenu(m.menu);
    menu_bar_.append(m.title);
  }
  clear_item_.set_sensitive(false);
  clear_item_.signal_activate().connect(
      sigc::mem_fun(*this, &TervolanMainWindow::on_clear_item_activate));
  quit_item_.signal_activate().connect(
      sigc::mem_fun(*this, &TervolanMainWindow::on_quit_item_activate));
  connection_item_.signal_activate().connect([this] { dialogs_->connection_dialog_show(); });
  server_config_item_.signal_activate().connect([this] { dialogs_->srvcfg_dialog_show(); });
  about_item_.signal_activate().connect([this] { dialogs_->about_show(); });
  save_data_item_.signal_activate().connect([this] { dialogs_->save_data_dialog_show(); });
  connect_item_.signal_activate().connect(
      sigc::mem_fun(*this, &TervolanMainWindow::on_connect_clicked));
  wifi_item_.signal_activate().connect([this] { dialogs_->wifi_dialog_show(); });
  // The inner lambda can use app_ untested, since send_from_item() returns before calling it when
  // app_ is null.
  auth_item_.signal_activate().connect(
      [this] { send_from_item(auth_item_, [this] { return app_->sensor().send_auth(); }); });
  for (auto [item, command] : {std::pair{&save_item_, "save"}, std::pair{&reboot_item_, "reboot"},
                               std::pair{&reset_item_, "reset"}}) {
    // The loop variables are gone by the time an item is activated, so the lambda copies both.
    // They are pointers to a member and to a string literal, which stay valid. Choosing "Save
    // configuration" thus ends in send_cmd("save").
    item->signal_activate().connect([this, item = item, command = command] {
      send_from_item(*item, [this, command] { return app_->sensor().send_cmd(command); });
    });
  }
  console_page_.command_entry().signal_activate().connect(
      sigc::mem_fun(*this, &TervolanMainWindow::on_command_entry_activate));
}

void TervolanMainWindow::install_style() {
  Glib::RefPtr<Gtk::CssProvider> css = Gtk::CssProvider::create();
  try {
    // Throws on CSS it cannot parse; the window then keeps the theme's look.
    css->load_from_data(kStyle);
  } catch (const Glib::Error& error) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "%s\n", error.what().c_str());
    return;
  }
  // The provider covers the whole screen, so the rules reach the dialogs too, and user priority
  // puts them above the theme's.
  Gtk::StyleContext::add_provider_for_screen(get_screen(), css, GTK_STYLE_PROVIDER_PRIORITY_USER);
}

void TervolanMainWindow::server_accepted(const std::string&, int) {
  dialogs_->update_server_dialog();
}

// Refilling the selector can fire its changed signal, so on_device_combo_changed() may run inside
// this call and hand the selection back to the core.
void TervolanMainWindow::devices_changed(const std::vector<TervolanDeviceEntry>& devices,
                                         int selected) {
  panel_.set_devices(devices, selected);
}

void TervolanMainWindow::current_data(int device, const TervolanCurrentData& data) {
  // A poll started before the selection changed still shows what it got, as it always did.
  (void)device;
  panel_.update_current_data(static_cast<int>(data.age), data.temperature, data.pressure,
                             data.humidity);
}

void TervolanMainWindow::current_battery(int, const TervolanCurrentBattery& battery) {
  panel_.update_current_battery(battery.voltage, battery.level);
}

void TervolanMainWindow::history_changed(int, const TervolanHistory& history) {
  history_page_.show(history);
}

bool TervolanMainWindow::login_needed() {
  // The core asks once per password; the person answers in the dialog, later requests use it.
  dialogs_->connection_dialog_show();
  return false;
}

// Runs for changes made by set_devices() as well as by the user. An emptied list gives id 0, which
// stops here before anything is selected or fetched.
void TervolanMainWindow::on_device_combo_changed() {
  int id = panel_.active_device();
  if (id == 0 || !app_) return;
  app_->devices().select(id);
  app_->device_ops().fetch(
      id, [this](const TervolanResult&, const std::optional<TervolanDeviceConfig>& config) {
        // Without a configuration, the tooltip and the dialog keep what they last showed.
        if (!config) return;
        panel_.device_combo().set_tooltip_text(config->description);
        dialogs_->config_dialog_fill(*config);
      });
}

void TervolanMainWindow::on_config_btn_clicked() {
  dialogs_->config_dialog_show(panel_.active_device());
}

void TervolanMainWindow::on_console_buffer_changed() {
  clear_item_.set_sensitive(true);
}

void TervolanMainWindow::on_clear_item_activate() {
  console_page_.console().get_buffer()->set_text("");
  // Must follow set_text(): emptying the buffer fires its changed signal, and
  // on_console_buffer_changed() turns the item on. In the other order it would stay enabled over
  // an empty console.
  clear_item_.set_sensitive(false);
}

void TervolanMainWindow::on_quit_item_activate() {
  // Ends the process here instead of leaving the main loop. Static destructors run, but the stack
  // is not unwound, so local objects of the callers are not destroyed.
  std::exit(0);
}

void TervolanMainWindow::on_connect_clicked() {
  if (!app_) return;
  if (app_->usb().connected()) {
    app_->close_usb();
    show_usb_state(false);
    return;
  }
  // A port that does not open leaves the label, the items and the current page as they were.
  if (!app_->open_usb()) return;
  show_usb_state(true);
  notebook_.set_current_page(1);
}

void TervolanMainWindow::show_usb_state(bool connected) {
  connect_item_.set_label(connected ? "Disconnect USB" : "Connect USB");
  for (Gtk::MenuItem* item : {&wifi_item_, &auth_item_, &save_item_, &reboot_item_, &reset_item_})
    item->set_sensitive(connected);
  console_page_.command_entry().set_sensitive(connected);
}

// Restores the item from the port's state, not simply to on. If the port drops during send(),
// show_usb_state(false) has turned all the items off, and a plain true would bring this one back
// alone.
void TervolanMainWindow::send_from_item(Gtk::MenuItem& item, const std::function<bool()>& send) {
  if (!app_) return;
  item.set_sensitive(false);
  send();
  // A port lost meanwhile leaves the items off.
  item.set_sensitive(app_->usb().connected());
}

void TervolanMainWindow::on_command_entry_activate() {
  if (!app_) return;
  Gtk::Entry& entry = console_page_.command_entry();
  // Copied before the entry is cleared, or there would be nothing left to send. "help" goes out as
  // "help\n", an empty entry as a bare newline.
  std::string line = entry.get_text();
  entry.set_text("");
  // The line goes out as typed; the sensor's answer comes back on the console.
  app_->usb().write(line + "\n");
}
