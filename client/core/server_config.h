// The server's own configuration as the client reads and changes it through /api/config: the
// reply's members, the days and minutes the dialog shows for the stored seconds, the PATCH body
// of a change, the check of the two password fields, and TervolanServerConfigOps, which sends the
// requests.
#pragma once

#include <glib.h>
#include <json-glib/json-glib.h>

#include <functional>
#include <optional>
#include <string>

// The configuration from GET /api/config.
struct TervolanServerConfig {
  gint64 max_data_age = 0;   // seconds
  gint64 cron_interval = 0;  // seconds
  std::optional<std::string> static_root;
  bool verbose = false;
  std::optional<std::string> smtp_server, email_from, email_to;
};

// Reads a configuration reply's root object (missing or null members keep their defaults; other
// members are ignored).
TervolanServerConfig tervolan_server_config_read(JsonObject* root);

// Seconds as the days the dialog shows (fractional: 129600 is 1.5).
double tervolan_days_from_seconds(gint64 seconds);
// Seconds as the whole minutes the dialog shows (rounded toward zero: 90 is 1).
gint64 tervolan_minutes_from_seconds(gint64 seconds);

// Days as whole seconds, rounded toward zero; held at the ends of the 64-bit range, and -1 (which
// the PATCH body leaves out) for NaN.
gint64 tervolan_seconds_from_days(double days);
// Minutes as whole seconds, rounded toward zero; held and NaN as for days.
gint64 tervolan_seconds_from_minutes(double minutes);

// A change from the server configuration dialog.
struct TervolanServerConfigChange {
  gint64 max_data_age = -1;  // seconds; sent when 0 or more
  gint64 cron_interval = 0;  // seconds; sent when more than 0
  std::string static_root;
  bool verbose = false;
  std::string user_password;  // sent when not empty
  // Whether the dialog has the e-mail fields (fixed when it was created): only then are the
  // three e-mail members sent.
  bool email_section = false;
  std::string smtp_server, email_from, email_to;
};

// The PATCH /api/config body: "max-data-age", "cron-interval", "static-root", "verbose",
// "user-password", "smtp-server", "email-from", "email-to", in this order, each when its rule
// above lets it.
std::string tervolan_server_config_patch_body(const TervolanServerConfigChange& change);

// How the two password fields compare: both empty (no new password), equal, or different (the
// change must not be sent).
enum class TervolanPasswordCheck { kNone, kMatch, kMismatch };

// Compares the two password fields.
TervolanPasswordCheck tervolan_password_check(const std::string& a, const std::string& b);

// What the server configuration dialog shows and the person edits: days and minutes, not
// seconds; the two password fields; the e-mail fields only when the dialog has them, which is
// fixed when the dialog is created (the negotiated API version was above 2).
struct TervolanServerConfigForm {
  explicit TervolanServerConfigForm(bool with_email_section) : email_section(with_email_section) {}

  const bool email_section;
  double days = 0;
  double minutes = 0;  // shown whole, may be entered with a fraction
  std::string static_root;
  bool verbose = false;
  std::string password1, password2;
  std::string smtp_server, email_from, email_to;

  // Shows a fetched configuration; the password fields are emptied, the e-mail fields are
  // filled only when the form has them.
  void fill(const TervolanServerConfig& config);
  // The change the form asks for (days and minutes back to seconds, truncated).
  TervolanServerConfigChange change() const;
};

class TervolanConnection;
struct TervolanResult;

// Reading and changing the server's configuration (the window's server dialog).
class TervolanServerConfigOps {
 public:
  using ConfigDone = std::function<void(const TervolanResult& result,
                                        const std::optional<TervolanServerConfig>& config)>;

  explicit TervolanServerConfigOps(TervolanConnection& connection) : connection_(connection) {}

  // Fetches the configuration. Any status but 200 (a refused login included) is passed on
  // without a warning and without asking for a login: the dialog simply keeps its values.
  void fetch(ConfigDone done);
  // Sends a change; the outcome rule applies (a warning on refusal, a login on 401).
  void change(const TervolanServerConfigChange& change,
              std::function<void(const TervolanResult& result)> done);
  // The dialog's Apply: sends the form's change unless the two password fields differ
  // (kMismatch: nothing is sent and `done` never runs).
  TervolanPasswordCheck apply(const TervolanServerConfigForm& form,
                              std::function<void(const TervolanResult& result)> done);

 private:
  TervolanConnection& connection_;
};
