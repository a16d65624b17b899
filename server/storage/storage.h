// TervolanStorage: what the endpoints, the jobs and the admin tool ask of the database, in the
// system's own terms. Only its implementations know how the data is stored (today SQLite:
// sqlite_storage.h). Operations log their own failures; those whose callers show the failure
// return it as a TervolanStored. A write joins whatever transaction the server has open.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/storage/records.h"

class TervolanStorage {
 public:
  virtual ~TervolanStorage() = default;

  // --- Logins ---

  // The login with this id, or nothing when there is none, its row is unusable (a sensor login
  // without an owner acts for nobody) or it could not be read.
  virtual std::optional<TervolanLogin> login(int id) = 0;
  // The login named `name`, or none when there is no such login.
  virtual TervolanStored<std::optional<TervolanLoginEntry>> login_named(
      const std::string& name) = 0;
  // Every login, oldest first.
  virtual TervolanStored<std::vector<TervolanLoginEntry>> logins() = 0;
  // Logins with `role`.
  virtual TervolanStored<int> count_logins(TervolanRole role) = 0;
  // Adds a login; a name that is taken is a failure with conflict() set, and is not logged.
  virtual TervolanStored<> add_login(const TervolanNewLogin& login) = 0;
  // Stores `hash` as the password of login `login_id`.
  virtual TervolanStored<> set_password_hash(int login_id, const std::string& hash) = 0;
  // Gives login `login_id` its `role`, with `owner_id` for a sensor login (0 for the others).
  virtual TervolanStored<> set_role(int login_id, TervolanRole role, int owner_id) = 0;
  // Deletes login `login_id` with its devices (their readings and messages) and its sensor
  // logins, all or nothing.
  virtual TervolanStored<> delete_login(int login_id) = 0;

  // --- Sensor logins (a user's own) ---

  // The names of the sensor logins of `owner_id`, in name order.
  virtual TervolanStored<std::vector<std::string>> sensor_logins(int owner_id) = 0;
  // How many sensor logins `owner_id` has.
  virtual TervolanStored<int> count_sensor_logins(int owner_id) = 0;
  // `prefix` followed by the lowest number from 1 that no login has as its name.
  virtual TervolanStored<std::string> free_login_name(const std::string& prefix) = 0;
  // Deletes the sensor login `name` of `owner_id`; false when it has none of that name.
  virtual TervolanStored<bool> delete_sensor_login(int owner_id, const std::string& name) = 0;

  // --- Devices ---

  // True when device `device_id` exists and belongs to `user_id`.
  virtual bool owns_device(int user_id, int device_id) = 0;
  // The devices of `user_id`, in id order.
  virtual TervolanStored<std::vector<TervolanDevice>> devices_of(int user_id) = 0;
  // Device `device_id` of `user_id`; none when it is missing or another user's.
  virtual TervolanStored<std::optional<TervolanDevice>> device(int user_id, int device_id) = 0;
  // Stores what device `device_id` reported of itself.
  virtual bool store_device_report(int device_id, const TervolanDeviceReport& report) = 0;
  // Stores the name, description and thresholds of device `device_id`.
  virtual bool store_device_props(int device_id, const TervolanDeviceProps& props) = 0;
  // Deletes device `device_id` with its readings and queued messages, all or nothing; false
  // when there was no such device.
  virtual TervolanStored<bool> delete_device(int device_id) = 0;

  // --- Queued messages ---

  // The messages waiting for device `device_id` (not acknowledged, refused fewer than three
  // times), oldest first; at most `limit` of them when it is above 0.
  virtual TervolanStored<std::vector<TervolanQueuedMessage>> pending_messages(int device_id,
                                                                              gint64 limit) = 0;
  // How many messages wait for device `device_id`.
  virtual TervolanStored<gint64> count_pending_messages(int device_id) = 0;
  // Queues `messages` (compact JSON texts) for device `device_id`: all of them, or none.
  virtual TervolanStored<> queue_messages(int device_id,
                                          const std::vector<std::string>& messages) = 0;
  // True when message `message_id` waits for one of `user_id`'s devices.
  virtual bool owns_message(int user_id, int message_id) = 0;
  // Records the device's answer to message `message_id`: acknowledged, or refused (a refusal
  // counts as a failed attempt).
  virtual TervolanStored<> answer_message(int message_id, bool ok) = 0;

  // --- The alert check ---

  // The devices in alert whose owner wants mail and whose last mail is older than their
  // reminder interval at `now`; nothing when they could not be read.
  virtual std::optional<std::vector<TervolanAlertCandidate>> due_alerts(gint64 now) = 0;
  // Notes that device `device_id` was mailed (or tried) at `now`.
  virtual bool stamp_alert(int device_id, gint64 now) = 0;

  // --- The firmware catalogue ---

  // Whether firmware `version` is recorded; nothing when that could not be read.
  virtual std::optional<bool> firmware_known(int version) = 0;
  // Records a downloaded and verified firmware image.
  virtual bool record_firmware(const TervolanFirmware& firmware) = 0;

  // --- Storing readings (sensor posts) ---

  // The stored passwords of the logins named `name` (logins without one left out), to check a
  // login against; nothing when they could not be read.
  virtual std::optional<std::vector<TervolanStoredPassword>> stored_passwords(
      const std::string& name) = 0;
  // The device whose MAC is `mac` (in any case; of two spellings the exact one wins) with its
  // owner. When there is none and `register_new` is set, `mac` is first registered as a device
  // of `user_id`. Nothing when there is none, or it could not be read or registered.
  virtual std::optional<TervolanMacDevice> device_for_mac(int user_id, const std::string& mac,
                                                          bool register_new) = 0;
  // Stores a measurement of device `device_id`.
  virtual bool store_reading(int device_id, const TervolanPostedReading& reading) = 0;
  // Stores a battery report of device `device_id`, stamped with the time it is stored.
  virtual bool store_battery(int device_id, const TervolanBatteryReading& battery) = 0;

  // --- Reading history back (readings, battery, server log) ---
  // A reply that may be long reads a piece at a time (TervolanHistoryPiece), each piece going on
  // after the last row of the one before, so nothing stays open between two pieces.

  // The seq of the newest row of `series` (0 when it has none): a reply that notes it at its
  // start leaves out the rows stored after.
  virtual TervolanStored<gint64> newest_history_seq(TervolanHistorySeries series) = 0;
  // One piece of device `device_id`'s readings.
  virtual TervolanStored<std::vector<TervolanReading>> readings(
      int device_id, const TervolanHistoryPiece& piece) = 0;
  // One piece of device `device_id`'s battery reports.
  virtual TervolanStored<std::vector<TervolanBatteryReport>> battery_reports(
      int device_id, const TervolanHistoryPiece& piece) = 0;
  // One piece of the server's log lines of the levels `level_mask` selects; the piece ends early
  // with the line at which the lines' tervolan_log_line_bytes reach `max_bytes`.
  virtual TervolanStored<std::vector<TervolanLogLine>> log_lines(gint64 level_mask,
                                                                 const TervolanHistoryPiece& piece,
                                                                 std::size_t max_bytes) = 0;
  // Where device `device_id`'s readings and their summarised hours begin and end.
  virtual TervolanStored<TervolanHistoryBounds> readings_bounds(int device_id) = 0;
  // Where device `device_id`'s battery reports and their summarised hours begin and end.
  virtual TervolanStored<TervolanHistoryBounds> battery_bounds(int device_id) = 0;
  // Device `device_id`'s summarised hours of readings after hour `after` up to hour `until`,
  // oldest first, at most `limit` of them.
  virtual TervolanStored<std::vector<TervolanReadingsHour>> readings_hours(int device_id,
                                                                           gint64 after,
                                                                           gint64 until,
                                                                           gint64 limit) = 0;
  // Device `device_id`'s summarised hours of battery reports after hour `after` up to hour
  // `until`, oldest first, at most `limit` of them.
  virtual TervolanStored<std::vector<TervolanBatteryHour>> battery_hours(int device_id,
                                                                         gint64 after, gint64 until,
                                                                         gint64 limit) = 0;

  // --- Long jobs (summaries, cleanup) ---

  // Begins a slice of a long job (its own transaction, never inside another); null (logged)
  // when it could not begin.
  virtual std::unique_ptr<TervolanJobSlice> begin_job_slice() = 0;
  // The pacer of one long job's writes; `off_loop`: the job runs from the main loop slice by
  // slice, and its log may be copied off the loop meanwhile (else it is dealt with at once).
  virtual std::unique_ptr<TervolanJobPacer> job_pacer(bool off_loop) = 0;
  // Every device's readings and battery reports, in device order (readings first), with the hour
  // to summarise them from; nothing when they could not be read.
  virtual std::optional<std::vector<TervolanSummaryStart>> summary_starts() = 0;
  // The time of the row `skip` rows after the first row of `series` of device `device_id` at or
  // after `at`; inside, nothing when there is no such row; nothing at all when it could not be
  // read.
  virtual std::optional<std::optional<gint64>> series_time_after(TervolanSummarySeries series,
                                                                 int device_id, gint64 at,
                                                                 int skip) = 0;
  // Stores the hourly summaries of `series` of device `device_id` for the hours of its rows in
  // [from, to) (hour boundaries); false when that failed.
  virtual bool summarise_hours(TervolanSummarySeries series, int device_id, gint64 from,
                               gint64 to) = 0;
  // The deletion of the rows of `kind` older than `keep_from`, batch by batch.
  virtual std::unique_ptr<TervolanAgedRowsPurge> purge_aged_rows(TervolanAgedRows kind,
                                                                 gint64 keep_from) = 0;
  // True when the file gives the space that deletes free back to the file system when asked;
  // false when it keeps it for new rows or that could not be read.
  virtual bool gives_space_back() = 0;
  // Free pages the file holds; nothing when that could not be read.
  virtual std::optional<gint64> free_pages() = 0;
  // Gives up to `pages` free pages back to the file system: the free pages left, or nothing when
  // that failed.
  virtual std::optional<gint64> give_pages_back(int pages) = 0;

  // --- The file ---

  // The schema version the database says it has; 0 when it names none or cannot be read.
  virtual int schema_version() = 0;
};
