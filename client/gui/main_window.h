// The main window: menus, the readings panel, and the notebook with the History and Console
// pages. It is the core's listener in graphical mode: it shows what the core reports and turns
// menu items, buttons and dialog responses into core operations; it sends no request itself.
#pragma once

#include <gtkmm/menubar.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/notebook.h>
#include <gtkmm/window.h>

#include <functional>
#include <memory>
#include <string>

#include "client/core/application.h"
#include "client/core/listener.h"
#include "client/gui/console.h"
#include "client/gui/history_page.h"
#include "client/gui/readings_panel.h"
#include "client/gui/window_dialogs.h"

class TervolanMainWindow : public Gtk::Window, public TervolanCoreListener {
 public:
  // Builds the window; `program_dir` holds the icon. The core is attached afterwards (the core
  // needs the listener first).
  explicit TervolanMainWindow(const std::string& program_dir);
  ~TervolanMainWindow() override;

  // Connects the window to the core and starts it: the first server test, the timer.
  void attach(TervolanApplication& app);

  // TervolanCoreListener
  void server_accepted(const std::string& address, int api_version) override;
  void devices_changed(const std::vector<TervolanDeviceEntry>& devices, int selected) override;
  void current_data(int device, const TervolanCurrentData& data) override;
  void current_battery(int device, const TervolanCurrentBattery& battery) override;
  void history_changed(int device, const TervolanHistory& history) override;
  bool login_needed() override;

  TervolanReadingsPanel& panel() { return panel_; }
  TervolanConsolePage& console_page() { return console_page_; }
  TervolanHistoryPage& history_page() { return history_page_; }
  Gtk::Notebook& notebook() { return notebook_; }
  Gtk::MenuItem& clear_item() { return clear_item_; }
  Gtk::MenuItem& connect_item() { return connect_item_; }
  Gtk::MenuItem& wifi_item() { return wifi_item_; }
  Gtk::MenuItem& auth_item() { return auth_item_; }
  Gtk::MenuItem& save_item() { return save_item_; }
  Gtk::MenuItem& reboot_item() { return reboot_item_; }
  Gtk::MenuItem& reset_item() { return reset_item_; }
  Gtk::MenuItem& connection_item() { return connection_item_; }
  Gtk::MenuItem& server_config_item() { return server_config_item_; }
  Gtk::MenuItem& about_item() { return about_item_; }
  Gtk::MenuItem& save_data_item() { return save_data_item_; }
  TervolanWindowDialogs& dialogs() { return *dialogs_; }

 private:
  void build_menus();
  void install_style();

  void on_device_combo_changed();
  void on_config_btn_clicked();
  void on_console_buffer_changed();
  void on_clear_item_activate();
  void on_quit_item_activate();
  // USB > Connect: opens the stored port, or closes the open one.
  void on_connect_clicked();
  // Shows whether a port is open: the Connect item's label and the USB action items.
  void show_usb_state(bool connected);
  // One of the single-command items: the item is off while its line goes out.
  void send_from_item(Gtk::MenuItem& item, const std::function<bool()>& send);
  void on_command_entry_activate();

  TervolanApplication* app_ = nullptr;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 5};
  Gtk::MenuBar menu_bar_;
  Gtk::MenuItem file_menu_item_{"File"}, server_menu_item_{"Server"}, usb_menu_item_{"USB"},
      help_menu_item_{"Help"};
  Gtk::Menu file_menu_, server_menu_, usb_menu_, help_menu_;
  Gtk::MenuItem save_data_item_{"Save sensor data"}, clear_item_{"Clear console"},
      quit_item_{"Quit"};
  Gtk::MenuItem connection_item_{"Connection"}, server_config_item_{"Configure"};
  Gtk::MenuItem connect_item_{"Connect"}, wifi_item_{"WiFi setup"},
      auth_item_{"Set authentication"}, save_item_{"Save configuration"},
      reboot_item_{"Reboot device"}, reset_item_{"Reset device"};
  Gtk::MenuItem about_item_{"About"};
  TervolanReadingsPanel panel_;
  Gtk::Notebook notebook_;
  TervolanHistoryPage history_page_;
  TervolanConsolePage console_page_;
  std::unique_ptr<TervolanWindowDialogs> dialogs_;
};
