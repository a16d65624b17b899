// The client's application object: it owns the settings, the HTTP session, the accepted server and
// the command-line run, and carries every client-core operation (discovery, device list, exports,
// device changes). One instance lives for the whole process; the command line and the main window
// (through TervolanGuiPort) drive the same object.
#pragma once

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/core/device_config.h"
#include "client/core/export.h"
#include "client/core/gui_port.h"
#include "common/c_ptr.h"
#include "common/threshold_settings.h"

// A finished request: the HTTP status (0 when no reply arrived) and the body as text.
struct TervolanReply {
  guint status = 0;
  std::string body;
  bool ok() const { return status == SOUP_STATUS_OK; }
  // A reply with a status that is neither success nor a refused login.
  bool failed() const {
    return status != 0 && status != SOUP_STATUS_OK && status != SOUP_STATUS_UNAUTHORIZED;
  }
};

// Called when a request has finished. On the command line a transport error and a second refused
// login end the process right after it returns.
using TervolanReplyHandler = std::function<void(const TervolanReply&)>;

class TervolanApplication {
 public:
  // Builds the main window for the graphical mode.
  using GuiFactory = std::function<std::unique_ptr<TervolanGuiPort>(TervolanApplication&)>;

  TervolanApplication();
  ~TervolanApplication();
  TervolanApplication(const TervolanApplication&) = delete;
  TervolanApplication& operator=(const TervolanApplication&) = delete;

  // Installs the main window's factory; without one the graphical mode is unavailable.
  void set_gui_factory(GuiFactory factory) { gui_factory_ = std::move(factory); }

  // The whole start-up and run; the exit status.
  int run(int argc, char** argv);
  // True when no command-line mode was chosen.
  bool get_in_gui_mode() const;
  // Runs a new command-line main loop until cli_exit quits it; 0.
  int cli_run();
  // Quits the command-line loop; a non-zero status ends the process at once with it.
  void cli_exit(int status);
  // The periodic timer: looks for a server while none is known, polls the readings in the window.
  bool on_timeout();

  // Opens the settings (schema from `program_dir` first) and connects the change handler.
  bool open_settings(const std::string& program_dir);
  // Stores --server, --port and --auth in the settings.
  void apply_connection_options();
  // Creates the HTTP session; its I/O time-out follows "update-interval".
  void create_session();

  // Tests one address with GET /api/helo (synchronously) and accepts it when it passes.
  bool test_server(GInetAddress* address);
  // Accepts a server and starts the device list; nullptr forgets the server.
  void set_server_ip(GInetAddress* address);
  // Starts a LAN scan of this machine's /24 network; false when none was started.
  bool scan_lan();
  // Adds the Basic authorization header from "rest-user" and "rest-pass".
  void set_auth_header(SoupMessage* message);
  // Asks for new credentials after a refused login.
  void prompt_for_auth();
  // Fills the connection dialog from the settings.
  void update_server_dialog();
  // The connection dialog's Apply: stores the values, resolves and tests the address.
  void on_connection_apply(const std::string& address, int port, const std::string& user,
                           const std::string& password);
  // The connection dialog's Scan LAN: forgets the server and scans, from an idle callback.
  void on_scan_lan_clicked();

  // Fetches the device list and acts on it (window or command-line mode).
  void update_devices();
  // Fetches and shows the newest measurement of a device.
  void get_current_data(const std::optional<std::string>& device_id);
  // Fetches and shows the newest battery record of a device.
  void get_current_battery(const std::optional<std::string>& device_id);

  // Exports a device's measurements to `file`.
  void save_data(const std::string& file, const TervolanExportStyle& style,
                 const std::string& device_id, int min_age, int max_age, int last, gint64 from_time,
                 gint64 to_time);
  // Exports a device's battery records to `file`.
  void save_battery(const std::string& file, const TervolanExportStyle& style,
                    const std::string& device_id, int min_age, int max_age, int last,
                    gint64 from_time, gint64 to_time);
  // Exports the server's log to `file`.
  void save_logs(const std::string& file, const TervolanExportStyle& style, int min_age,
                 int max_age, int last, gint64 from_time, gint64 to_time, int level_mask);

  // Fetches the current device's configuration, for the dialog or the command line.
  void update_devcfg(bool thresholds);
  // Changes a device: PATCH of its properties, then its queued interval messages. Intervals of
  // -1 and a name or description of none stay unchanged; thresholds are sent only when given and
  // the server speaks them.
  void config_device(int id, const std::optional<std::string>& name,
                     const std::optional<std::string>& description, int update_interval,
                     int measure_interval, int rescan_interval, bool permanent,
                     std::shared_ptr<const TervolanThresholdSettings> thresholds);
  // Queues a firmware upgrade to `firmware` for a device.
  void upgrade_device(int id, int firmware);
  // Queues an identification of `seconds` for a device.
  void identify_device(int id, int seconds);
  // Deletes a device.
  void delete_device(int id);

  // Sends a request to the accepted server under the request and outcome rules.
  void request(const char* method, const std::string& path_and_query,
               std::optional<std::string> json_body, TervolanReplyHandler done);

  GSettings* settings() const { return settings_.get(); }
  SoupSession* session() const { return session_.get(); }
  GInetAddress* server_address() const { return server_address_.get(); }
  bool server_found() const { return server_found_; }
  bool scan_started() const { return scan_started_; }
  int api_version() const { return api_version_; }
  bool auth_prompted() const { return auth_prompted_; }
  gint64 last_data_timestamp() const { return last_data_timestamp_; }
  const std::string& program_dir() const { return program_dir_; }
  TervolanGuiPort* gui() const { return gui_.get(); }

 private:
  // One LAN scan: this machine's address with the last octet under test.
  struct ScanState {
    guint8 octets[4] = {0, 0, 0, 0};
    int next = 1;  // last octet to test next, 1 to 254
    guint saved_timeout = 0;
    guint source = 0;  // the timer that runs the scan
  };
  struct PendingRequest;

  static gboolean on_timeout_cb(gpointer self);
  static gboolean scan_step_cb(gpointer self);
  static void on_request_done(GObject* source, GAsyncResult* result, gpointer data);
  static void on_settings_changed(GSettings* settings, const char* key, gpointer self);

  void send(std::unique_ptr<PendingRequest> pending);
  bool scan_step();
  void scan_finished();
  // In command-line mode a failed operation ends the process with status 1.
  void cli_fail();
  // Parses a reply body; nothing (after the warning, and in command-line mode the exit) when it
  // is not JSON.
  JsonNodePtr parse_reply(const TervolanReply& reply);
  // True while a server is accepted (set_server_ip stores its address along with the flag).
  bool connected() const { return server_found_ && server_address_; }
  bool resolve_and_test(const char* address);
  // The URL of a path on the server at `address`, or on the accepted server.
  std::string server_url(GInetAddress* address, const std::string& path_and_query) const;
  std::string server_url(const std::string& path_and_query) const;

  void on_devices(const TervolanReply& reply, const std::string& device_name);
  void start_cli_operation(const std::string& device);
  void on_devcfg(const TervolanReply& reply, bool thresholds);
  void apply_cli_change(const TervolanDeviceConfig& config);
  void queue_messages(std::string body, std::function<void(bool ok)> done);
  // What follows queued device messages: on the command line success ends the run with
  // `cli_status`; in the window a failure shows the configuration dialog again and success hides
  // it when `hide_dialog` is set.
  std::function<void(bool ok)> messages_outcome(bool hide_dialog, int cli_status);
  void save(TervolanExportKind kind, const std::string& file, const TervolanExportStyle& style,
            const std::string& path);

  GObjectPtr<GSettings> settings_;
  GObjectPtr<SoupSession> session_;
  std::string program_dir_;
  GMainLoopPtr main_loop_;
  guint timer_id_ = 0;  // the timer added last
  guint poll_source_ = 0;
  GObjectPtr<GInetAddress> server_address_;
  bool server_found_ = false;
  int api_version_ = 0;
  bool scan_started_ = false;
  bool auth_prompted_ = false;
  gint64 last_data_timestamp_ = 0;
  std::unique_ptr<ScanState> scan_;
  bool scan_from_button_ = false;
  std::unique_ptr<TervolanGuiPort> gui_;
  GuiFactory gui_factory_;
};

// Copies a reply body into text, ending at its first NUL byte.
std::string tervolan_bytes_to_string(GBytes* bytes);
