#include "client/gui/window_dialogs.h"

#include <glibmm/main.h>

#include "client/gui/about_dialog.h"
#include "client/gui/connection_dialog.h"
#include "client/gui/server_config_dialog.h"
#include "common/c_ptr.h"

namespace {

std::string setting_text(GSettings* settings, const char* key) {
  GCharPtr value(g_settings_get_string(settings, key));
  return value.get();
}

}  // namespace

TervolanWindowDialogs::TervolanWindowDialogs(Gtk::Window& parent, const std::string& program_dir,
                                             const Glib::RefPtr<Gdk::Pixbuf>& logo)
    : parent_(parent),
      about_(std::make_unique<TervolanApplicationAboutDialog>(parent, program_dir, logo)) {}

TervolanWindowDialogs::~TervolanWindowDialogs() = default;

template <typename Dialog>
void TervolanWindowDialogs::drop_later(std::unique_ptr<Dialog>& dialog) {
  std::shared_ptr<Dialog> closing(dialog.release());
  Glib::signal_idle().connect_once([closing] {});
}

void TervolanWindowDialogs::connection_dialog_show() {
  if (!connection_) {
    connection_ = std::make_unique<TervolanApplicationConnectionDialog>();
    connection_->set_transient_for(parent_);
    connection_->signal_typed_response().connect(
        [this](auto r) { on_connection_response(static_cast<int>(r)); });
  }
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
  TervolanApplicationConnectionDialog& dialog = *connection_;
  switch (static_cast<R>(response)) {
    case R::kApply:
      if (app_)
        app_->apply_connection(dialog.host_entry().get_text(),
                               static_cast<int>(dialog.port_entry().get_value()),
                               dialog.user_entry().get_text(), dialog.pass_entry().get_text(),
                               [](TervolanConnection::TestOutcome) {});
      dialog.hide();
      break;
    case R::kClose:
      dialog.hide();
      break;
    case R::kScanLan:
      // The scan runs beside the loop; the button comes back when it ends.
      dialog.set_scan_sensitive(false);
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
        if (!srvcfg_ || !config) return;
        TervolanServerConfigForm form(srvcfg_->with_email());
        form.fill(*config);
        srvcfg_->fill(form);
      });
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
            if (!srvcfg_) return;
            if (result.ok())
              srvcfg_->hide();
            else
              srvcfg_->show();
          });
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
