// The server's settings and the one table that describes them. For each setting the table names
// its row in `config`, its member in /api/config, its command-line option, its kind, its range,
// its default and when it is stored. The command line, the stored rows, GET and PATCH
// /api/config all read the table: a new setting is one row there and one member here.
#pragma once

#include <glib.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

inline constexpr const char* kTervolanVersion = "0.15.1";
inline constexpr const char* kTervolanDefaultDbPath = "tervoland.db";
inline constexpr const char* kTervolanDefaultWwwPath = "www";

// The settings in force: a value owned by the server, read and changed on the main-loop thread.
// Until the defaults are applied, an integer of 0 and an empty optional mean "not set".
struct TervolanSettings {
  std::string db_path = kTervolanDefaultDbPath;  // command line only
  int port = 0;
  int max_data_age = 0;
  int cron_interval = 0;
  // Seconds the hourly summaries are kept (0: forever); unset: the default, and not stored.
  std::optional<int> max_summary_age;
  std::optional<std::string> www_path;
  bool verbose = false;
  std::optional<std::string> smtp_server;
  std::optional<std::string> email_from;
  std::optional<std::string> email_to;
  // Base URL of the firmware download server (scheme, host, optional port); unset: no check.
  std::optional<std::string> firmware_url;
  // "full": each commit is synced to the disk before it is answered (survives a power cut);
  // "normal" or unset: synced at checkpoints (survives a crash of the server).
  std::optional<std::string> synchronous;
  // Lasts until the server stops: never stored.
  bool auto_register = true;
  // The web root the server was started with (its real path when it existed then): the API may
  // move the root only inside it, since the files there are served without credentials.
  std::optional<std::string> start_www_path;

  // The summaries' retention in force: the setting, else the default; 0 keeps them forever.
  int summary_age() const;
  // The web root in force.
  const std::string& web_root() const;
  // Fills every unset setting that has a default with it.
  void apply_defaults();
  // Remembers the web root in force as the one the server was started with.
  void remember_start_www_path();
};

enum class TervolanSettingKind { kInteger, kFlag, kText };

// When a setting has a row in `config`.
enum class TervolanSettingStore {
  kNever,    // lasts until the server stops
  kAlways,   // a row even while unset (NULL)
  kOnceSet,  // a row once set, so older files keep their rows as they were
};

// A setting's value as the table handles it: unset, a whole number, a flag or a text.
using TervolanSettingValue = std::variant<std::monostate, gint64, bool, std::string>;

struct TervolanSetting {
  std::string_view key;     // its row in `config`; empty: none
  std::string_view member;  // its member of /api/config; empty: none
  std::string_view option;  // its long command-line option; empty: none
  char short_option;        // 0: none
  std::string_view help;    // the option's line in --help
  std::string_view arg;     // the option's argument in --help
  TervolanSettingKind kind;
  gint64 min;  // integers: the smallest value allowed
  gint64 max;  // integers: the largest
  // Integers: 0 reads as "not set" (on the command line and in a stored row).
  bool zero_unset;
  // Texts: the values allowed, separated by '|'; empty: any text.
  std::string_view choices;
  // What a valid value looks like, for the warning about a stored row.
  std::string_view expected;
  TervolanSettingValue fallback;  // the default; unset: none
  TervolanSettingStore store;
  TervolanSettingValue (*get)(const TervolanSettings&);
  void (*set)(TervolanSettings&, const TervolanSettingValue&);
};

// Every setting, in the order GET /api/config lists its members.
std::span<const TervolanSetting> tervolan_settings_table();
// The setting stored under `key`, the one answering to API member `member`; null when none.
const TervolanSetting* tervolan_setting_by_key(std::string_view key);
const TervolanSetting* tervolan_setting_by_member(std::string_view member);

// True when `settings` sets `setting` (a value other than "not set").
bool tervolan_setting_is_set(const TervolanSetting& setting, const TervolanSettings& settings);
// The value in force: the setting's, else its default.
TervolanSettingValue tervolan_setting_in_force(const TervolanSetting& setting,
                                               const TervolanSettings& settings);
// A value of a `config` row (NULL, an integer, or anything else as text) checked against the
// setting's kind, range and choices; nothing when it does not fit.
std::optional<TervolanSettingValue> tervolan_setting_from_stored(
    const TervolanSetting& setting, const TervolanSettingValue& stored);
// Why `value` may not be set through the API (its member's name in the text), or nothing when
// it may. The kind is checked where the body is read.
std::optional<std::string> tervolan_setting_problem(const TervolanSetting& setting,
                                                    const TervolanSettingValue& value);
// A stored value shown in a warning: bounded, valid UTF-8, quoted ("NULL" for none).
std::string tervolan_setting_shown(const TervolanSettingValue& value);
// True when `text` is one of the setting's choices (or it has none).
bool tervolan_setting_choice_valid(const TervolanSetting& setting, std::string_view text);
