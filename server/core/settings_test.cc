/*
 * Tests the settings table and the functions that read it: unique names, the checking of stored
 * rows, the filling of defaults, the API's messages and the text shown in warnings. The cases use
 * the real table through setting(), so changing a row's range, default or choices there can
 * require changing the expected values here. No database or server is needed, as stored values are
 * built directly as variants.
 */
#include "server/core/settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Finds rows by their `config` key only, so auto-register, which has none, cannot be looked up
// here.
const TervolanSetting& setting(const char* key) {
  const TervolanSetting* found = tervolan_setting_by_key(key);
  EXPECT_NE(found, nullptr) << key;
  return *found;
}

// Names are how the command line, the stored rows and the API find a setting: one twice would
// have one source write another's value.
TEST(Settings, KeysMembersAndOptionsAreUnique) {
  // insert().second is false when the name is already in the set. Empty names are skipped because
  // several rows share them.
  std::set<std::string_view> keys, members, options;
  for (const TervolanSetting& s : tervolan_settings_table()) {
    if (!s.key.empty()) EXPECT_TRUE(keys.insert(s.key).second) << s.key;
    if (!s.member.empty()) EXPECT_TRUE(members.insert(s.member).second) << s.member;
    if (!s.option.empty()) EXPECT_TRUE(options.insert(s.option).second) << s.option;
    // A row needs at least one name; auto-register passes with its API member alone.
    EXPECT_FALSE(s.key.empty() && s.member.empty() && s.option.empty()) << "unreachable";
  }
}

// What a hand-edited or old `config` row becomes: a value, "not set" (the default applies
// quietly) or nothing (ignored with a warning).
TEST(Settings, StoredRowsAreCheckedAgainstKindRangeAndChoices) {
  using V = TervolanSettingValue;
  // In `expected`, std::nullopt means the row is refused and V{} means it is accepted as "not
  // set"; the two must not be swapped.
  struct Case {
    const char* key;
    V stored;
    std::optional<V> expected;
  };
  // Near misses matter most here: a sign, a trailing space, a fraction and a different case must
  // each be refused, not trimmed or converted.
  const Case cases[] = {
      {"rest-port", V{gint64{8081}}, V{gint64{8081}}},
      {"rest-port", V{std::string("8082")}, V{gint64{8082}}},
      {"rest-port", V{gint64{70000}}, std::nullopt},
      {"rest-port", V{gint64{0}}, std::nullopt},  // below the range: warned about
      {"rest-port", V{std::string("+80")}, std::nullopt},
      {"rest-port", V{std::string("80 ")}, std::nullopt},
      {"rest-port", V{std::string("1.5")}, std::nullopt},
      {"rest-port", V{}, std::nullopt},
      {"max-data-age", V{gint64{0}}, V{}},  // 0 means "not set" and is in range
      {"max-data-age", V{gint64{-1}}, std::nullopt},
      {"max-data-age", V{std::string("99999999999")}, std::nullopt},
      {"cron-interval", V{gint64{0}}, std::nullopt},
      {"max-summary-age", V{gint64{0}}, V{gint64{0}}},  // 0: kept for ever, a real value
      {"verbose", V{std::string("true")}, V{true}},
      {"verbose", V{std::string("false")}, V{false}},
      {"verbose", V{std::string("yes")}, std::nullopt},
      {"verbose", V{gint64{1}}, std::nullopt},
      {"synchronous", V{std::string("full")}, V{std::string("full")}},
      {"synchronous", V{std::string("FULL")}, std::nullopt},
      {"synchronous", V{}, std::nullopt},
      {"smtp-server", V{}, V{}},  // NULL: unset
      {"smtp-server", V{std::string("127.0.0.1:25")}, V{std::string("127.0.0.1:25")}},
      {"rest-static-root", V{gint64{42}}, V{std::string("42")}},
  };
  for (const Case& c : cases) {
    // Adds the case to a failure's message, for example: rest-port = '+80'.
    SCOPED_TRACE(std::string(c.key) + " = " + tervolan_setting_shown(c.stored));
    EXPECT_EQ(tervolan_setting_from_stored(setting(c.key), c.stored), c.expected);
  }
}

// The port is set beforehand to show that it survives; the cron interval and data age start at 0
// and so take their defaults.
TEST(Settings, DefaultsFillOnlyWhatIsUnset) {
  TervolanSettings settings;
  settings.port = 9000;
  settings.apply_defaults();
  EXPECT_EQ(settings.port, 9000);
  EXPECT_EQ(settings.cron_interval, 3600);
  EXPECT_EQ(settings.max_data_age, 1209600);
  EXPECT_EQ(settings.www_path, "www");
  // Stored only once set: left unset, the default read where it is used.
  EXPECT_FALSE(settings.max_summary_age);
  // The member is still empty here, so this number comes from summary_age() itself.
  EXPECT_EQ(settings.summary_age(), 315360000);
  // These three have no default at all, so they stay empty.
  EXPECT_FALSE(settings.smtp_server || settings.synchronous || settings.firmware_url);
}

TEST(Settings, ApiProblemsNameTheMember) {
  using V = TervolanSettingValue;
  // The smallest value allowed picks the wording: max-data-age starts at 0 and cron-interval at 1,
  // so each gets its own sentence.
  EXPECT_EQ(tervolan_setting_problem(setting("max-data-age"), V{gint64{-1}}),
            "max-data-age cannot be negative");
  EXPECT_EQ(tervolan_setting_problem(setting("cron-interval"), V{gint64{0}}),
            "cron-interval must be positive");
  EXPECT_EQ(tervolan_setting_problem(setting("max-summary-age"), V{gint64{0}}), std::nullopt);
  // An unset value is no problem.
  EXPECT_EQ(tervolan_setting_problem(setting("email-to"), V{}), std::nullopt);
}

TEST(Settings, ShownValuesAreBoundedAndValid) {
  EXPECT_EQ(tervolan_setting_shown(TervolanSettingValue{}), "NULL");
  EXPECT_EQ(tervolan_setting_shown(TervolanSettingValue{gint64{7}}), "'7'");
  // 101 bytes go in and the first 64 are kept, so the invalid last byte is cut off before the
  // repair and only the dots follow.
  std::string shown = tervolan_setting_shown(TervolanSettingValue{std::string(100, 'a') + "\xff"});
  EXPECT_EQ(shown, "'" + std::string(64, 'a') + "...'");
  // Here the invalid byte lies within the first 64 and has to be repaired. The literal is in two
  // pieces because "\xffb" would be read as a single hex escape.
  EXPECT_TRUE(g_utf8_validate(tervolan_setting_shown(TervolanSettingValue{std::string("a\xff"
                                                                                      "b")})
                                  .c_str(),
                              -1, nullptr));
}

}  // namespace
