/*
 * Describes the server's settings in one constant table and moves values between TervolanSettings
 * and the table's variant, where std::monostate stands for "not set". A row's get wraps a member
 * of the struct and its set writes one back unchecked, so a value from outside has to pass
 * tervolan_setting_from_stored() or tervolan_setting_problem() first. tervolan_setting_is_set()
 * decides what counts as unset, and both apply_defaults() and tervolan_setting_in_force() build on
 * its answer. Defaults go in last, because a number or text filled in counts as set from then on.
 */
#include "server/core/settings.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "common/c_ptr.h"

namespace {

// Conversions between a member of TervolanSettings and the table's value.
TervolanSettingValue to_value(int v) {
  // Widened by name, so the variant holds gint64, the one integer type the checks below look for.
  return gint64{v};
}
TervolanSettingValue to_value(bool v) {
  return v;
}
// An empty optional becomes std::monostate, which keeps "not set" apart from a real 0.
TervolanSettingValue to_value(const std::optional<int>& v) {
  if (!v) return {};
  return gint64{*v};
}
TervolanSettingValue to_value(const std::optional<std::string>& v) {
  if (!v) return {};
  return *v;
}

// Anything but a number writes 0, which a plain int member uses for "not set". The cast loses
// nothing for a value within its row's range, as no integer row allows more than G_MAXINT.
void from_value(const TervolanSettingValue& v, int& field) {
  const gint64* number = std::get_if<gint64>(&v);
  field = number ? static_cast<int>(*number) : 0;
}
// A flag has no unset state: a value of another type turns it off.
void from_value(const TervolanSettingValue& v, bool& field) {
  const bool* flag = std::get_if<bool>(&v);
  field = flag && *flag;
}
void from_value(const TervolanSettingValue& v, std::optional<int>& field) {
  const gint64* number = std::get_if<gint64>(&v);
  field = number ? std::optional<int>(static_cast<int>(*number)) : std::nullopt;
}
void from_value(const TervolanSettingValue& v, std::optional<std::string>& field) {
  const std::string* text = std::get_if<std::string>(&v);
  field = text ? std::optional<std::string>(*text) : std::nullopt;
}

// Makes one plain function per member, so that its address fits the row's get pointer; the
// member's type picks the to_value() overload.
template <auto Field>
TervolanSettingValue get_field(const TervolanSettings& settings) {
  return to_value(settings.*Field);
}
// The member's type, not the row's kind, picks the from_value() overload. A row whose kind
// disagrees with its member would still compile, and would write "not set" for each value.
template <auto Field>
void set_field(TervolanSettings& settings, const TervolanSettingValue& value) {
  from_value(value, settings.*Field);
}

// Typed gint64 so that a row's fallback holds the alternative from_value() reads for integers.
constexpr gint64 kDefaultPort = 8080;
constexpr gint64 kDefaultCronInterval = 3600;
constexpr gint64 kDefaultMaxDataAge = 1209600;       // 14 days
constexpr gint64 kDefaultMaxSummaryAge = 315360000;  // ten years of 365 days
constexpr const char* kSeconds0 = "a whole number of seconds, 0 or more";

using S = TervolanSettings;
using Kind = TervolanSettingKind;
using Store = TervolanSettingStore;

// One row per setting: its config key, JSON member, command-line option, short option, help and
// argument name; then kind, range, whether 0 means unset, choices, what is expected, default and
// when it is stored; then how it is read from and written to TervolanSettings.
// clang-format off
const std::array<TervolanSetting, 12> kTable = {{
    {"rest-port", "", "port", 'p', "Set server port", "PORT",
     Kind::kInteger, 1, 65535, true, "", "a port from 1 to 65535", kDefaultPort, Store::kAlways,
     get_field<&S::port>, set_field<&S::port>},
    {"max-data-age", "max-data-age", "max-data-age", 'x', "Maximum age of data to preserve (sec)",
     "AGE",
     Kind::kInteger, 0, G_MAXINT, true, "", kSeconds0, kDefaultMaxDataAge, Store::kAlways,
     get_field<&S::max_data_age>, set_field<&S::max_data_age>},
    {"cron-interval", "cron-interval", "cron-interval", 'c', "Set cron interval (sec)", "INT",
     Kind::kInteger, 1, G_MAXINT, true, "", "a whole number of seconds, 1 or more",
     kDefaultCronInterval, Store::kAlways,
     get_field<&S::cron_interval>, set_field<&S::cron_interval>},
    {"", "auto-register", "", 0, "", "",
     Kind::kFlag, 0, 0, false, "", "", true, Store::kNever,
     get_field<&S::auto_register>, set_field<&S::auto_register>},
    {"rest-static-root", "static-root", "www-path", 'w',
     "Path to the WWW root of the static contents", "FILE",
     Kind::kText, 0, 0, false, "", "", std::string(kTervolanDefaultWwwPath), Store::kAlways,
     get_field<&S::www_path>, set_field<&S::www_path>},
    {"verbose", "verbose", "verbose", 'v', "Verbose operation", "",
     Kind::kFlag, 0, 0, false, "", "\"true\" or \"false\"", false, Store::kAlways,
     get_field<&S::verbose>, set_field<&S::verbose>},
    {"smtp-server", "smtp-server", "", 0, "", "",
     Kind::kText, 0, 0, false, "", "", {}, Store::kAlways,
     get_field<&S::smtp_server>, set_field<&S::smtp_server>},
    {"email-from", "email-from", "", 0, "", "",
     Kind::kText, 0, 0, false, "", "", {}, Store::kAlways,
     get_field<&S::email_from>, set_field<&S::email_from>},
    {"email-to", "email-to", "", 0, "", "",
     Kind::kText, 0, 0, false, "", "", {}, Store::kAlways,
     get_field<&S::email_to>, set_field<&S::email_to>},
    {"max-summary-age", "max-summary-age", "max-summary-age", 0,
     "Maximum age of the hourly summaries to preserve (sec; 0 keeps them forever) [10 years]",
     "AGE",
     Kind::kInteger, 0, G_MAXINT, false, "", kSeconds0, kDefaultMaxSummaryAge, Store::kOnceSet,
     get_field<&S::max_summary_age>, set_field<&S::max_summary_age>},
    // Checked where it is used: a bad one skips the firmware check.
    {"firmware-url", "", "firmware-url", 0,
     "Base URL of the firmware download server (https://host[:port])", "URL",
     Kind::kText, 0, 0, false, "", "", {}, Store::kOnceSet,
     get_field<&S::firmware_url>, set_field<&S::firmware_url>},
    {"synchronous", "", "synchronous", 0,
     "When an answered write is safe on disk: normal (from a crash of the server) or full (from "
     "a power cut too; slower)", "MODE",
     Kind::kText, 0, 0, false, "normal|full", "\"normal\" or \"full\"", {}, Store::kOnceSet,
     get_field<&S::synchronous>, set_field<&S::synchronous>},
}};
// clang-format on

}  // namespace

// Only an empty optional gives the default; a 0 that was set comes back as 0. The default has to
// be read here because apply_defaults() leaves this member empty.
int TervolanSettings::summary_age() const {
  return max_summary_age.value_or(static_cast<int>(kDefaultMaxSummaryAge));
}

const std::string& TervolanSettings::web_root() const {
  // Static because the method returns a reference. When www_path is set, the reference is to that
  // member's string and lasts only until the member changes.
  static const std::string fallback = kTervolanDefaultWwwPath;
  return www_path ? *www_path : fallback;
}

// Rows stored only once set are passed over: filling max_summary_age, say, would make it count as
// set. auto_register is passed over too and keeps the value it has.
void TervolanSettings::apply_defaults() {
  for (const TervolanSetting& setting : kTable)
    if (setting.store == Store::kAlways &&
        !std::holds_alternative<std::monostate>(setting.fallback) &&
        !tervolan_setting_is_set(setting, *this))
      setting.set(*this, setting.fallback);
}

void TervolanSettings::remember_start_www_path() {
  // Resolved now, so a symbolic link changed later cannot widen what the API may reach.
  CPtr<char, free> real(realpath(web_root().c_str(), nullptr));
  // When the path cannot be resolved, for example because it does not exist, it is kept as it was
  // given.
  start_www_path = real ? std::string(real.get()) : web_root();
}

std::span<const TervolanSetting> tervolan_settings_table() {
  return kTable;
}

const TervolanSetting* tervolan_setting_by_key(std::string_view key) {
  // Rows without a key hold an empty one, so an empty search would otherwise return auto-register.
  // The pointer returned is into the constant table and needs no release.
  if (key.empty()) return nullptr;
  auto found = std::find_if(kTable.begin(), kTable.end(),
                            [&](const TervolanSetting& s) { return s.key == key; });
  return found == kTable.end() ? nullptr : &*found;
}

const TervolanSetting* tervolan_setting_by_member(std::string_view member) {
  // Same guard as for keys: an empty member would otherwise find rest-port, the first row without
  // one.
  if (member.empty()) return nullptr;
  auto found = std::find_if(kTable.begin(), kTable.end(),
                            [&](const TervolanSetting& s) { return s.member == member; });
  return found == kTable.end() ? nullptr : &*found;
}

// Zero depends on the row: a port of 0 is unset, while a max_summary_age of 0 is set and means
// "keep forever". An empty text counts as set.
bool tervolan_setting_is_set(const TervolanSetting& setting, const TervolanSettings& settings) {
  TervolanSettingValue value = setting.get(settings);
  if (std::holds_alternative<std::monostate>(value)) return false;
  if (const gint64* number = std::get_if<gint64>(&value))
    return !(setting.zero_unset && *number == 0);
  // A flag the command line leaves off is not set: a stored row may still turn it on.
  if (const bool* flag = std::get_if<bool>(&value)) return *flag;
  return true;
}

TervolanSettingValue tervolan_setting_in_force(const TervolanSetting& setting,
                                               const TervolanSettings& settings) {
  // An off flag counts as unset, so the line below would report its default instead: auto_register
  // switched off would show as true.
  if (setting.kind == Kind::kFlag) return setting.get(settings);
  return tervolan_setting_is_set(setting, settings) ? setting.get(settings) : setting.fallback;
}

bool tervolan_setting_choice_valid(const TervolanSetting& setting, std::string_view text) {
  if (setting.choices.empty()) return true;
  std::string_view rest = setting.choices;
  // Whole choices are compared, case included. With "normal|full" the first pass finds the bar at
  // 6 and tests "normal", then drops 7 characters; the second finds no bar, so substr() takes all
  // of "full" and the loop ends.
  while (!rest.empty()) {
    size_t bar = rest.find('|');
    if (rest.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return false;
}

// The result has two empty forms: std::nullopt refuses the row, while an optional holding
// std::monostate accepts it as "not set".
std::optional<TervolanSettingValue> tervolan_setting_from_stored(
    const TervolanSetting& setting, const TervolanSettingValue& stored) {
  switch (setting.kind) {
    case Kind::kInteger: {
      gint64 value = 0;
      if (const gint64* number = std::get_if<gint64>(&stored)) {
        value = *number;
      } else if (const std::string* text = std::get_if<std::string>(&stored)) {
        // Digits only: g_ascii_string_to_signed would also take a sign.
        if (text->empty() || !g_ascii_isdigit((*text)[0]) ||
            !g_ascii_string_to_signed(text->c_str(), 10, G_MININT64, G_MAXINT64, &value, nullptr))
          return std::nullopt;
      } else {
        // NULL is refused for integers, even in rows where 0 means "not set".
        return std::nullopt;
      }
      // The range comes before the zero test, so a 0 is "not set" only where the range admits it:
      // max-data-age takes it, but rest-port starts at 1 and refuses it.
      if (value < setting.min || value > setting.max) return std::nullopt;
      // A stored 0 where 0 means "not set" lets the default apply.
      if (setting.zero_unset && value == 0) return TervolanSettingValue{};
      return TervolanSettingValue{value};
    }
    case Kind::kFlag: {
      // Only the exact words count; an integer 1 or "yes" is refused.
      const std::string* text = std::get_if<std::string>(&stored);
      if (!text || (*text != "true" && *text != "false")) return std::nullopt;
      return TervolanSettingValue{*text == "true"};
    }
    case Kind::kText:
      // A text setting may have been stored as an integer, so 42 is read as "42" and then checked
      // against the choices like any text.
      if (const gint64* number = std::get_if<gint64>(&stored)) {
        std::string text = std::to_string(*number);
        if (!tervolan_setting_choice_valid(setting, text)) return std::nullopt;
        return TervolanSettingValue{text};
      }
      if (const std::string* text = std::get_if<std::string>(&stored)) {
        if (!tervolan_setting_choice_valid(setting, *text)) return std::nullopt;
        return stored;
      }
      // With a fixed list of choices, NULL is refused rather than read as unset.
      if (!setting.choices.empty()) return std::nullopt;
      return TervolanSettingValue{};  // NULL: unset
  }
  return std::nullopt;
}

// An unset value or a flag has no limits to break and passes. The first problem found is the one
// returned.
std::optional<std::string> tervolan_setting_problem(const TervolanSetting& setting,
                                                    const TervolanSettingValue& value) {
  std::string name(setting.member);
  if (const gint64* number = std::get_if<gint64>(&value)) {
    // The wording fits a minimum of 0 or 1, the two the table's integer rows use; a row with
    // another minimum would need its own text.
    if (*number < setting.min)
      return name + (setting.min == 0 ? " cannot be negative" : " must be positive");
    if (*number > setting.max) return name + " must be at most " + std::to_string(setting.max);
  }
  if (const std::string* text = std::get_if<std::string>(&value)) {
    // The message quotes the row's expected text, so a row with choices needs that filled in too.
    if (!tervolan_setting_choice_valid(setting, *text))
      return name + " must be one of " + std::string(setting.expected);
  }
  return std::nullopt;
}

// NULL comes back without quotes, which tells it apart from a stored text 'NULL'.
std::string tervolan_setting_shown(const TervolanSettingValue& value) {
  std::string text;
  if (const gint64* number = std::get_if<gint64>(&value))
    text = std::to_string(*number);
  else if (const std::string* s = std::get_if<std::string>(&value))
    text = *s;
  else if (const bool* flag = std::get_if<bool>(&value))
    text = *flag ? "true" : "false";
  else
    return "NULL";
  // The cut counts bytes and may split a multi-byte character, so the UTF-8 repair has to come
  // after it. Each bad byte may grow into a longer replacement character, so the result can exceed
  // 67 bytes between the quotes.
  if (text.size() > 64) text = text.substr(0, 64) + "...";
  GCharPtr valid(g_utf8_make_valid(text.c_str(), -1));
  return std::string("'") + valid.get() + "'";
}
