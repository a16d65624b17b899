// The domain records the storage hands out and takes: logins, devices with their settings and
// latest values, queued messages, alert candidates and firmware entries, plain C++ values that
// say nothing of how they are stored. TervolanStored carries a result or the text of a failure.
#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/threshold_settings.h"

// The outcome of a storage operation whose callers show why it failed: a value, or the backend's
// text of the failure. Tests true when it holds a value.
template <typename T = std::monostate>
class TervolanStored {
 public:
  // A success that carries nothing.
  TervolanStored() requires std::is_same_v<T, std::monostate> : value_(T{}) {}
  // A success with `value`.
  TervolanStored(T value) : value_(std::move(value)) {}
  // A failure with the backend's `error`; `conflict` when a name or key is taken already.
  static TervolanStored failure(std::string error, bool conflict = false) {
    TervolanStored result{Failed{}};
    result.error_ = std::move(error);
    result.conflict_ = conflict;
    return result;
  }

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  // Why it failed, as the backend words it; "" on success.
  const std::string& error() const { return error_; }
  // True when it failed because a unique name or key is taken already.
  bool conflict() const { return conflict_; }

 private:
  struct Failed {};
  explicit TervolanStored(Failed) {}

  std::optional<T> value_;
  std::string error_;
  bool conflict_ = false;
};

// Logins and their roles (see server/core/users.h for who may do what).
enum class TervolanRole { kAdmin, kUser, kSensor };

// "admin", "user" or "sensor", as stored in users.role.
const char* tervolan_role_name(TervolanRole role);
// The role of a stored or typed name; nothing for any other text.
std::optional<TervolanRole> tervolan_role_parse(std::string_view name);

// A login as a request carries it.
struct TervolanLogin {
  int id = 0;
  std::string name;
  TervolanRole role = TervolanRole::kUser;
  int acts_for = 0;  // the user whose devices it reaches: itself, or a sensor login's owner
};

// A login as the admin tool lists it: the role as stored, the owner by name.
struct TervolanLoginEntry {
  int id = 0;
  std::string name;
  std::string role;
  std::optional<std::string> owner;  // a sensor login's owner
};

// A login to be added.
struct TervolanNewLogin {
  std::string name;
  std::string password_hash;
  TervolanRole role = TervolanRole::kUser;
  int owner_id = 0;  // a sensor login's owner; 0 for the other roles
};

// What a device reports of itself: its intervals in seconds (-1 when it did not say) and its
// firmware version (0 when it did not say: the stored one stays).
struct TervolanDeviceReport {
  int update_interval = -1;
  int measure_interval = -1;
  int rescan_interval = -1;
  int firmware = 0;
};

// What a client edits of a device: its name and description (none: never set) and its alert
// thresholds with the mail settings.
struct TervolanDeviceProps {
  std::optional<std::string> name;
  std::optional<std::string> description;
  TervolanThresholdSettings thresholds;
};

// A device's latest readings as the readings themselves keep them up to date; 0 where there is
// none yet.
struct TervolanDeviceLatest {
  double temperature = 0;  // °C
  double pressure = 0;     // Pa
  double humidity = 0;     // %
  gint64 data_timestamp = 0;
  double battery_level = 0;  // %
  double battery_voltage = 0;
  gint64 power_timestamp = 0;
  bool data_alert = false;   // the latest reading is outside the thresholds
  bool power_alert = false;  // the battery is below its threshold
};

// A device with its settings and latest values.
struct TervolanDevice {
  int id = 0;
  std::string mac;
  TervolanDeviceProps props;
  // The intervals the device last reported; none before its first report.
  std::optional<int> update_interval;
  std::optional<int> measure_interval;
  std::optional<int> rescan_interval;
  int firmware_version = 0;
  TervolanDeviceLatest latest;
};

// A message queued for a device: an opaque JSON value in its compact text.
struct TervolanQueuedMessage {
  int id = 0;
  std::string message;
};

// A device due for an alert mail, with what the mail says.
struct TervolanAlertCandidate {
  int id = 0;
  std::string mac;
  bool has_name = false;
  std::string name;
  bool data_alert = false;
  bool power_alert = false;
  double temperature = 0, pressure = 0, humidity = 0;
  double temperature_min = 0, temperature_max = 0;
  double pressure_min = 0, pressure_max = 0;
  double humidity_min = 0, humidity_max = 0;
  double battery_level = 0, battery_min = 0;
};

// A firmware image the server offers: its version, its path below the web root and its MD5.
struct TervolanFirmware {
  int version = 0;
  std::string filename;
  std::string md5;
};

// --- Records of stored readings ---

// A measurement as a sensor posted it: when it was taken and what it measured.
struct TervolanPostedReading {
  gint64 timestamp = 0;    // seconds since 1970
  double temperature = 0;  // °C
  double pressure = 0;     // Pa
  double humidity = 0;     // %
};

// A battery report as a sensor posted it; it is stored with the time it arrives.
struct TervolanBatteryReading {
  double voltage = 0;  // mV
  double percent = 0;
  bool alert = false;  // the sensor finds its battery low
};

// A device as its MAC finds it: its id and the user it belongs to.
struct TervolanMacDevice {
  int id = 0;
  int owner_id = 0;
};

// What a login's password is checked against: its hash or, in a file from an old version, the
// plain text (replaced by a hash on its first good login).
struct TervolanStoredPassword {
  int login_id = 0;
  std::string stored;
};

// --- Records of history reads ---

// Where a history read stands: a row's time and its place in the order the rows were stored
// (rows of the same second are read in that order; a row stored later has a higher one).
struct TervolanHistoryCursor {
  gint64 time = 0;
  gint64 seq = 0;
};

// The series a history reply reads from.
enum class TervolanHistorySeries { kReadings, kBattery, kServerLog };

// One piece of a history read: the rows of the window [from, to] oldest first, or the newest
// rows first (no time bounds), after the last row of the piece before, at most `limit` of them.
// Rows stored after the reply began (a seq above `newest`) are left out.
struct TervolanHistoryPiece {
  bool newest_first = false;
  gint64 from = 0;  // oldest first: the window's first second (the first piece's start)
  gint64 to = 0;    // oldest first: the window's last second
  std::optional<TervolanHistoryCursor> after;  // the last row of the piece before; none at first
  gint64 newest = 0;
  gint64 limit = 0;
};

// A device's reading; a value that is not stored (NULL) is none.
struct TervolanReading {
  TervolanHistoryCursor at;
  std::optional<double> temperature;  // °C
  std::optional<double> pressure;     // Pa
  std::optional<double> humidity;     // %
};

// A device's battery report; a value that is not stored is none.
struct TervolanBatteryReport {
  TervolanHistoryCursor at;
  std::optional<double> voltage;  // mV
  std::optional<double> percent;
  bool alert = false;  // the battery was below its threshold
};

// A line of the server's log.
struct TervolanLogLine {
  TervolanHistoryCursor at;
  int level = 0;  // a GLogLevelFlags bit
  std::string message;
};

// What a log line counts against the bytes of a piece: its message and about what the rest of
// its entry takes.
inline std::size_t tervolan_log_line_bytes(const TervolanLogLine& line) {
  return 64 + line.message.size();
}

// One quantity over a summarised hour; none where the hour had no value of it.
struct TervolanHourSpread {
  std::optional<double> mean;
  std::optional<double> min;
  std::optional<double> max;
};

// A device's readings over one summarised hour (its start): how many there were, and their
// spread.
struct TervolanReadingsHour {
  gint64 hour = 0;
  gint64 count = 0;
  TervolanHourSpread temperature, pressure, humidity;
};

// A device's battery reports over one summarised hour.
struct TervolanBatteryHour {
  gint64 hour = 0;
  gint64 count = 0;
  TervolanHourSpread voltage, percent;
  bool alert = false;  // one of them was an alert
};

// Where a device's history of one series begins: its oldest raw row and its summarised hours
// (each none when there is none).
struct TervolanHistoryBounds {
  std::optional<gint64> oldest_raw;  // the time of the oldest raw row
  // The hour of the oldest raw row is summarised: the cleanup may have cut its raw rows short.
  bool oldest_raw_hour_summarised = false;
  std::optional<gint64> oldest_hour;  // the oldest summarised hour
  std::optional<gint64> newest_hour;  // the newest summarised hour
};

// --- Records of the long jobs ---

// The two series of a device that are summarised by the hour: its readings and its battery
// reports.
enum class TervolanSummarySeries { kReadings, kBattery };

// A device's series to summarise, with the hour after its newest summary (none: it has none yet).
struct TervolanSummaryStart {
  int device_id = 0;
  TervolanSummarySeries series = TervolanSummarySeries::kReadings;
  std::optional<gint64> after_newest;
};

// The kinds of stored rows the cleanup deletes once they are older than their retention.
enum class TervolanAgedRows {
  kReadings,
  kBattery,
  kReadingHours,  // the hourly summaries of the readings
  kBatteryHours,  // the hourly summaries of the battery reports
  kServerLog,
  kDeviceMessages,
};

// One slice of a long job: a transaction of its own, which the server counts among the main
// loop's writes. Rolled back when dropped without commit().
class TervolanJobSlice {
 public:
  virtual ~TervolanJobSlice() = default;
  // Commits; false (logged, and everything of the slice rolled back) when that failed.
  virtual bool commit() = 0;
};

// The pace of a long job's writes, set by the log the backend keeps of them (SQLite's write-ahead
// log, copied into the file behind the job): the job asks before each slice that writes, and at
// its end, and waits a little whenever told to.
class TervolanJobPacer {
 public:
  virtual ~TervolanJobPacer() = default;
  // Before a slice writes: true when it may now; false while the job is to wait a little and ask
  // again.
  virtual bool before_writes() = 0;
  // At the job's end: true once the log is dealt with (`pages_given_back`: the job gave pages
  // back, which leave the file only then); false while the job is to wait a little and ask again.
  virtual bool at_end(bool pages_given_back) = 0;
  // Times the log was copied in full and started over so far.
  virtual int log_copies() const = 0;
};

// The deletion of the rows of one kind older than a time, a bounded batch at a time, each batch
// in the caller's transaction; it goes on from where it was across slices.
class TervolanAgedRowsPurge {
 public:
  virtual ~TervolanAgedRowsPurge() = default;
  // Deletes at most `limit` more old rows: true while some may be left, false once none are or
  // a statement failed (then failed(), logged).
  virtual bool delete_batch(int limit) = 0;
  // True once a statement has failed.
  virtual bool failed() const = 0;
};
