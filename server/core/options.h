// The server's process-wide settings and its command-line option table.
//
// Settings are merged from three sources: the command line wins, then rows of the `config` table
// fill what is still unset, then built-in defaults fill the rest.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

// Process-wide settings; plain static state, touched only from the main-loop thread.
class TervolanOptions {
 public:
  static inline std::string db_path = "tervoland.db";
  static inline int port = 0;
  static inline int max_data_age = 0;
  static inline int cron_interval = 0;
  // Seconds the hourly summaries are kept (0: forever); unset: the default, and not stored.
  static inline std::optional<int> max_summary_age;
  static inline std::optional<std::string> www_path;
  static inline bool save_config = false;
  static inline bool console = false;
  static inline bool verbose = false;
  static inline bool version = false;
  static inline std::optional<std::string> smtp_server;
  static inline std::optional<std::string> email_from;
  static inline std::optional<std::string> email_to;
  // Base URL of the firmware download server (scheme, host, optional port); unset: no check.
  static inline std::optional<std::string> firmware_url;
  // "full": each commit is synced to the disk before it is answered (survives a power cut);
  // "normal" or unset: synced at checkpoints (survives a crash of the server).
  static inline std::optional<std::string> synchronous;
  static inline bool auto_register = true;
  // The web root the server was started with (real path when it existed then): the API may move
  // the root only inside it, since the files there are served without credentials.
  static inline std::optional<std::string> start_www_path;

  // Puts every setting back to its initial value (as at process start).
  static void reset();
  // Fills what is still unset with the built-in defaults.
  static void apply_defaults();
  // Remembers the merged web root as the one the server was started with.
  static void remember_start_www_path();
};

inline constexpr int kTervolanDefaultPort = 8080;
inline constexpr int kTervolanDefaultCronInterval = 3600;
inline constexpr int kTervolanDefaultMaxDataAge = 1209600;
inline constexpr int kTervolanDefaultMaxSummaryAge = 315360000;  // ten years of 365 days
inline constexpr const char* kTervolanDefaultWwwPath = "www";
inline constexpr const char* kTervolanVersion = "0.15.1";

// True for the values `synchronous` may take.
inline bool tervolan_synchronous_valid(std::string_view mode) {
  return mode == "normal" || mode == "full";
}

// The summaries' retention in force: the setting, else the default; 0 keeps them forever.
inline int tervolan_max_summary_age() {
  return TervolanOptions::max_summary_age.value_or(kTervolanDefaultMaxSummaryAge);
}

// Parses the command line into TervolanOptions. On a parse error returns false and sets `error`.
bool tervolan_options_parse(int& argc, char**& argv, GError** error);
