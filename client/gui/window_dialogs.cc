/*
 * Creates the main window's dialogs, fills them from the settings or the server, and turns their
 * typed responses into calls on the attached application. Each show method builds its dialog if
 * the member is empty and connects one response handler; a close by the window manager empties the
 * member again through drop_later(). Server answers arrive later, from callbacks, so these check
 * that the dialog still exists before touching it. attach() has to come first for the dialogs that
 * talk to the server or the sensor: until then their show methods return without doing anything.
 */
#include "client/gui/window_dialogs.h"

#include <glibmm/main.h>

#include "client/gui/about_dialog.h"
#include "client/gui/config_dialog.h"
#include "client/gui/connection_dialog.h"
#include "client/gui/save_data_dialog.h"
#include "client/gui/server_config_dialog.h"
#include "client/gui/wifi_dialog.h"
#include "client/gui/yes_no_dialog.h"
#include "common/c_ptr.h"
#include "common/log.h"

namespace {

std::string setting_text(GSettings* settings, const char* key) {
  // g_settings_get_string() hands over a new string; `value` holds it while the result is copied
  // out of it.
  GCharPtr value(g_settings_get_string(settings, key));
  return value.get();
}

}  // namespace

// The About and confirmation dialogs are built here and never go through drop_later(), which is
// why their accessors can return references while the others return pointers that may be null.
TervolanWindowDialogs::TervolanWindowDialogs(Gtk::Window& parent, const std::string& program_dir,
                                             const Glib::RefPtr<Gdk::Pixbuf>& logo)
    : parent_(parent),
      about_(std::make_unique<TervolanApplicationAboutDialog>(parent, program_dir, logo)),
      yes_no_(std::make_unique<TervolanApplicationYesNoDialog>()) {
  yes_no_->set_transient_for(parent);
}

// Defined here because the header only forward-declares the dialogs, and unique_ptr needs the
// complete types to delete them.
TervolanWindowDialogs::~TervolanWindowDialogs() = default;

template <typename Dialog>
void TervolanWindowDialogs::drop_later(std::unique_ptr<Dialog>& dialog) {
  // release() empties the member at once, so the next show builds a new dialog and late callbacks
  // find null. The dialog itself lives on in the idle slot and is destroyed with it, after the
  // signal emission has returned. A shared_ptr is used because the slot must be copyable, which a
  // lambda holding a unique_ptr is not.
  std::shared_ptr<Dialog> closing(dialog.release());
  Glib::signal_idle().connect_once([closing] {});
}

void TervolanWindowDialogs::connection_dialog_show() {
  if (!connection_) {
    connection_ = std::make_unique<TervolanApplicationConnectionDialog>();
    connection_->set_transient_for(parent_);
    // The response travels as an int because the header only forward-declares the dialog and so
    // cannot name its nested enum; the handler casts it back. The other dialogs do the same.
    connection_->signal_typed_response().connect(
        [this](auto r) { on_connection_response(static_cast<int>(r)); });
  }
  // Runs on each showing, so text left over from a cancelled edit gives way to the stored
  // settings.
  update_server_dialog();
  connection_->set_modal(true);
  connection_->show();
}

void TervolanWindowDialogs::update_server_dialog() {
  if (!connection_ || !app_) return;
  GSettings* settings = app_->settings();
  connection_->host_entry().set_text(setting_text(settings, "rest-addr"));
  connection_->port_entry().set_value(g_settings_get_int(settings, "rest-port"));
  connection_->user_entry().set_text(setting_text(settings, "rest-user"));
  connection_->pass_entry().set_text(setting_text(settings, "rest-pass"));
}

void TervolanWindowDialogs::on_connection_response(int response) {
  using R = TervolanApplicationConnectionDialog::Response;
  // The dialog exists here, since the call comes from its own signal. In the kDeleted case the
  // reference is not used after drop_later().
  TervolanApplicationConnectionDialog& dialog = *connection_;
  switch (static_cast<R>(response)) {
    case R::kApply:
      if (app_)
        app_->apply_connection(dialog.host_entry().get_text(),
                               static_cast<int>(dialog.port_entry().get_value()),
                               dialog.user_entry().get_text(), dialog.pass_entry().get_text(),
                               [](TervolanConnection::TestOutcome) {});
      // Hides without waiting for the outcome of the connection test, which the empty callback
      // above ignores.
      dialog.hide();
      break;
    case R::kClose:
      dialog.hide();
      break;
    case R::kScanLan:
      // The scan runs beside the loop; the button comes back when it ends.
      dialog.set_scan_sensitive(false);
      // The button is enabled again in one of two places: in the callback when the scan ends, or
      // right here when there is no application or scan_lan() returns false. The callback checks
      // connection_ because the dialog may have been closed during the scan.
      if (!app_ || !app_->scan_lan([this](bool) {
            if (connection_) connection_->set_scan_sensitive(true);
          }))
        dialog.set_scan_sensitive(true);
      break;
    case R::kDeleted:
      drop_later(connection_);
      break;
  }
}

void TervolanWindowDialogs::srvcfg_dialog_show() {
  if (!app_) return;
  if (!srvcfg_) {
    // The e-mail settings are there exactly when the server spoke version 3 at creation.
    srvcfg_ = std::make_unique<TervolanApplicationServerConfigDialog>(app_->api_version() > 2);
    srvcfg_->set_transient_for(parent_);
    srvcfg_->signal_typed_response().connect(
        [this](auto r) { on_srvcfg_response(static_cast<int>(r)); });
  }
  app_->server_config().fetch(
      [this](const TervolanResult&, const std::optional<TervolanServerConfig>& config) {
        // The answer may come after the dialog was closed, or bring no configuration; in both
        // cases there is nothing to fill.
        if (!srvcfg_ || !config) return;
        // The form follows the dialog's own with_email(), fixed when it was created, and not the
        // current API version, so the two keep matching.
        TervolanServerConfigForm form(srvcfg_->with_email());
        form.fill(*config);
        srvcfg_->fill(form);
      });
  // Shown at once; the values follow when the fetch is answered.
  srvcfg_->show();
}

void TervolanWindowDialogs::on_srvcfg_response(int response) {
  using R = TervolanApplicationServerConfigDialog::Response;
  switch (static_cast<R>(response)) {
    case R::kApply: {
      if (!app_) return;
      // The dialog stays until the server answered: hidden when it took the change.
      TervolanPasswordCheck check =
          app_->server_config().apply(srvcfg_->form(), [this](const TervolanResult& result) {
            // A dialog closed by the window manager in the meantime is not brought back. One that
            // was only hidden with Close is shown again if the change failed.
            if (!srvcfg_) return;
            if (result.ok())
              srvcfg_->hide();
            else
              srvcfg_->show();
          });
      // A mismatch is known from the return value, without waiting for an answer from the server.
      if (check == TervolanPasswordCheck::kMismatch) srvcfg_->show_password_mismatch();
      break;
    }
    case R::kClose:
      srvcfg_->hide();
      break;
    case R::kDeleted:
      drop_later(srvcfg_);
      break;
  }
}

void TervolanWindowDialogs::about_show() {
  about_->present();
}

void TervolanWindowDialogs::config_dialog_show(int device) {
  if (!app_) return;
  if (!config_) {
    config_ = std::make_unique<TervolanApplicationConfigDialog>();
    config_->set_transient_for(parent_);
    config_->signal_typed_response().connect(
        [this](auto r) { on_config_response(static_cast<int>(r)); });
    // This handler and the next use app_ unchecked: they are connected only after the check at the
    // top, and attach() can never set it back to null.
    config_->signal_upgrade().connect([this](int id, int firmware) {
      app_->device_ops().upgrade(
          id, firmware, [this](const TervolanResult& result) { config_outcome(result.ok()); });
    });
    config_->signal_identify().connect([this](int id, int seconds) {
      app_->device_ops().identify(id, seconds, [this](const TervolanResult& result) {
        // A failure brings the dialog back; a success leaves it shown or hidden as it is.
        if (!result.ok() && config_) config_->show();
      });
    });
    if (device != 0)
      app_->device_ops().fetch(
          device, [this](const TervolanResult&, const std::optional<TervolanDeviceConfig>& c) {
            if (c) config_dialog_fill(*c);
          });
  }
  config_->show();
}

void TervolanWindowDialogs::config_dialog_fill(const TervolanDeviceConfig& config) {
  // Versions above 2 are passed on as true, the same test that decides about the e-mail settings
  // of the server dialog.
  if (config_ && app_) config_->fill(config, app_->api_version() > 2);
}

void TervolanWindowDialogs::config_outcome(bool ok) {
  if (!config_) return;
  if (ok)
    config_->hide();
  else
    config_->show();
}

void TervolanWindowDialogs::on_config_response(int response) {
  using R = TervolanApplicationConfigDialog::Response;
  switch (static_cast<R>(response)) {
    case R::kApply: {
      // Taken as a copy and captured by value, because the dialog may be gone or hold other values
      // when the server answers. The thresholds go out as a null pointer when the change has none.
      TervolanDeviceChange change = config_->change();
      app_->device_ops().change(change.id, change.name, change.description, change.update_interval,
                                change.measure_interval, change.rescan_interval, change.permanent,
                                change.thresholds ? &*change.thresholds : nullptr,
                                [this, change](const TervolanChangeOutcome& outcome) {
                                  // The name in the device list follows properties_ok alone. If
                                  // another part of the change failed, the device is renamed and
                                  // the dialog is still shown again.
                                  if (outcome.properties_ok)
                                    app_->devices().renamed(change.id, change.name);
                                  config_outcome(outcome.ok());
                                });
      break;
    }
    case R::kDelete: {
      // Read now, not when the question is answered: by then config_ may be null.
      int id = config_->device_id();
      yes_no_->ask("Do you really want to delete the device?", [this, id](bool yes) {
        if (!yes || !app_) return;
        app_->device_ops().remove(id, [this, id](const TervolanResult& result) {
          // The device leaves the list only after the server has confirmed the deletion.
          if (result.ok()) app_->devices().removed(id);
          config_outcome(result.ok());
        });
      });
      break;
    }
    case R::kCancel:
      config_->hide();
      break;
    case R::kDeleted:
      drop_later(config_);
      break;
  }
}

void TervolanWindowDialogs::save_data_dialog_show() {
  if (!save_data_) {
    save_data_ = std::make_unique<TervolanApplicationSaveDataDialog>();
    save_data_->set_transient_for(parent_);
    save_data_->signal_typed_response().connect(
        [this](auto r) { on_save_data_response(static_cast<int>(r)); });
  }
  // Empty until the first answer from this dialog, and then the chooser keeps its own starting
  // folder.
  if (!last_save_folder_.empty()) save_data_->set_current_folder(last_save_folder_);
  save_data_->show();
}

void TervolanWindowDialogs::on_save_data_response(int response) {
  using R = TervolanApplicationSaveDataDialog::Response;
  // Read ahead of the switch, because kDeleted empties save_data_. It also means that a cancelled
  // dialog leaves its folder behind for the next showing.
  last_save_folder_ = save_data_->get_current_folder();
  switch (static_cast<R>(response)) {
    case R::kSave: {
      int device = app_ ? app_->devices().selected() : 0;
      // With 0 as the selected device nothing is exported, and the dialog just hides.
      if (device != 0) {
        TervolanExportStyle style{save_data_->format(), "utime", false};
        app_->exports().save_data(save_data_->file_name(), style, std::to_string(device),
                                  save_data_->min_age(), save_data_->max_age(), 0, 0, 0,
                                  [](bool) {});
      }
      save_data_->hide();
      break;
    }
    case R::kCancel:
      save_data_->hide();
      break;
    case R::kDeleted:
      drop_later(save_data_);
      break;
  }
}

void TervolanWindowDialogs::wifi_dialog_show() {
  if (!app_) return;
  if (!wifi_) {
    wifi_ = std::make_unique<TervolanApplicationWifiSetupDialog>();
    wifi_->set_transient_for(parent_);
    wifi_->signal_typed_response().connect(
        [this](auto r) { on_wifi_response(static_cast<int>(r)); });
  }
  // Loaded on each showing, which replaces unsaved typing. Setting the text fires the changed
  // signals, so Apply is right before the dialog appears.
  wifi_->ssid_entry().set_text(setting_text(app_->settings(), "wifi-ssid"));
  wifi_->pass_entry().set_text(setting_text(app_->settings(), "wifi-pass"));
  wifi_->show();
}

void TervolanWindowDialogs::on_wifi_response(int response) {
  using R = TervolanApplicationWifiSetupDialog::Response;
  switch (static_cast<R>(response)) {
    case R::kApply: {
      if (!app_) break;
      // The sensor's login may come from the server: Apply waits for it, and after a failure the
      // dialog stays as it is, so that the person can try again.
      wifi_->set_busy(true);
      app_->sensor().sensor_login(
          wifi_->own_login_chkbtn().get_active(), [this](const TervolanSensorLogin& login) {
            if (!wifi_ || !app_) return;
            // Comes before the outcome is looked at, so that Apply works again after a failure
            // too.
            wifi_->set_busy(false);
            if (login.outcome == TervolanSensorLoginOutcome::kNoLogin)
              TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                           "No login for the server is stored, so the sensor cannot be given "
                           "one; enter yours under Server > Connection first\n");
            if (login.outcome == TervolanSensorLoginOutcome::kUnsupported)
              TERVOLAN_LOG(G_LOG_LEVEL_WARNING,
                           "This server cannot make sensor logins (it is older than this "
                           "client); to give the sensor your own login instead, tick \"Give the "
                           "sensor my own login\"\n");
            // Every outcome but kOk ends here, with the dialog still open.
            if (login.outcome != TervolanSensorLoginOutcome::kOk) return;
            // The fields are read when the login arrives, not when Apply was pressed, so edits
            // made during the wait are what the sensor gets. If wifi_setup() returns false the
            // dialog stays open.
            if (app_->sensor().wifi_setup(wifi_->ssid_entry().get_text(),
                                          wifi_->pass_entry().get_text(),
                                          wifi_->pass_store_chkbtn().get_active(), login.auth))
              wifi_->hide();
          });
      break;
    }
    case R::kClose:
      wifi_->hide();
      break;
    case R::kDeleted:
      drop_later(wifi_);
      break;
  }
}
