// The main window's dialogs: each created on first use, kept and shown again, dropped when the
// window manager closes it; their typed responses become core operations here, so the dialogs
// stay views and the main window stays a layout.
#pragma once

#include <gtkmm/window.h>

#include <memory>

#include "client/core/application.h"

class TervolanApplicationAboutDialog;
class TervolanApplicationConfigDialog;
class TervolanApplicationConnectionDialog;
class TervolanApplicationSaveDataDialog;
class TervolanApplicationServerConfigDialog;
class TervolanApplicationWifiSetupDialog;
class TervolanApplicationYesNoDialog;
struct TervolanDeviceConfig;

class TervolanWindowDialogs {
 public:
  // Dialogs over `parent`; the About dialog is built at once (it lives as long as the window).
  TervolanWindowDialogs(Gtk::Window& parent, const std::string& program_dir,
                        const Glib::RefPtr<Gdk::Pixbuf>& logo);
  ~TervolanWindowDialogs();

  void attach(TervolanApplication& app) { app_ = &app; }

  // Server > Connection, and the answer to a refused login: the stored connection settings.
  void connection_dialog_show();
  // Refills the connection dialog, if it exists, from the settings (a server was accepted).
  void update_server_dialog();
  // Server > Configure: the server's configuration, fetched afresh.
  void srvcfg_dialog_show();
  // Help > About.
  void about_show();
  // The device row's Configure: the selected device's configuration, fetched afresh.
  void config_dialog_show(int device);
  // Shows a fetched configuration in the device dialog, if it exists.
  void config_dialog_fill(const TervolanDeviceConfig& config);
  // File > Save sensor data, for the selected device.
  void save_data_dialog_show();
  // USB > WiFi setup: the stored network name and password, handed to the sensor on Apply with
  // a new sensor login from the server (or, when the person ticks it, their own login).
  void wifi_dialog_show();

  TervolanApplicationConnectionDialog* connection_dialog() { return connection_.get(); }
  TervolanApplicationServerConfigDialog* srvcfg_dialog() { return srvcfg_.get(); }
  TervolanApplicationAboutDialog& about_dialog() { return *about_; }
  TervolanApplicationConfigDialog* config_dialog() { return config_.get(); }
  TervolanApplicationYesNoDialog& yes_no_dialog() { return *yes_no_; }
  TervolanApplicationSaveDataDialog* save_data_dialog() { return save_data_.get(); }
  TervolanApplicationWifiSetupDialog* wifi_dialog() { return wifi_.get(); }

 private:
  void on_connection_response(int response);
  void on_srvcfg_response(int response);
  void on_config_response(int response);
  void on_save_data_response(int response);
  void on_wifi_response(int response);
  // Shows the device dialog again after a failed operation, hides it after a good one.
  void config_outcome(bool ok);
  // Drops a dialog after the signal that closed it has returned.
  template <typename Dialog>
  void drop_later(std::unique_ptr<Dialog>& dialog);

  Gtk::Window& parent_;
  TervolanApplication* app_ = nullptr;
  std::unique_ptr<TervolanApplicationConnectionDialog> connection_;
  std::unique_ptr<TervolanApplicationServerConfigDialog> srvcfg_;
  std::unique_ptr<TervolanApplicationAboutDialog> about_;
  std::unique_ptr<TervolanApplicationConfigDialog> config_;
  std::unique_ptr<TervolanApplicationYesNoDialog> yes_no_;
  std::unique_ptr<TervolanApplicationSaveDataDialog> save_data_;
  std::unique_ptr<TervolanApplicationWifiSetupDialog> wifi_;
  std::string last_save_folder_;
};
