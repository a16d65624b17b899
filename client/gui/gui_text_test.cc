/*
 * Checks the reading formatters against literal inputs and expected texts, then calls two of them
 * again under a decimal-comma locale, which is process-wide state and so is put back at the end.
 */
#include "client/gui/gui_text.h"

#include <gtest/gtest.h>

#include <clocale>

namespace {

TEST(GuiText, ReadingsBarsAndAge) {
  EXPECT_DOUBLE_EQ(tervolan_temperature_bar(0).fraction, 0.5);
  EXPECT_EQ(tervolan_temperature_bar(0).text, "0.0 °C");
  EXPECT_DOUBLE_EQ(tervolan_pressure_bar(0).fraction, -4.5);  // shows as an empty bar
  EXPECT_EQ(tervolan_pressure_bar(101325).text, "101.3 kPa");
  EXPECT_EQ(tervolan_humidity_bar(45).text, "45.0%");
  struct Age {
    int seconds;
    const char* text;
  } ages[] = {
      {0, "Data age:\n00:00:00"}, {3661, "Data age:\n01:01:01"}, {360000, "Data age:\n100:00:00"}};
  for (const Age& a : ages) EXPECT_EQ(tervolan_age_text(a.seconds), a.text);
}

TEST(GuiText, Battery) {
  // The text rounds but the class compares the raw level: 59.7 shows trunc(60.2) = 60%, yet is
  // below 60 and so gives "battery-low".
  struct Case {
    double level;
    const char* text;
    const char* style;
  } cases[] = {{59.7, "60%", "battery-low"},  {29.99, "30%", "battery-crit"},
               {100.4, "100%", "battery-ok"}, {150, "100%", "battery-ok"},
               {60, "60%", "battery-ok"},     {0, "0%", "battery-crit"}};
  for (const Case& c : cases) {
    EXPECT_EQ(tervolan_battery_bar(c.level).text, c.text) << c.level;
    EXPECT_STREQ(tervolan_battery_class(c.level), c.style) << c.level;
  }
  EXPECT_EQ(tervolan_battery_tooltip(3706), "3.71 V");
}

TEST(GuiText, DecimalCommaLocaleStillShowsPoints) {
  const char* old = setlocale(LC_NUMERIC, nullptr);
  // Copied because the next setlocale call may overwrite the string `old` points to.
  std::string saved = old ? old : "C";
  // A failed setlocale leaves the locale unchanged, so skipping here has nothing to restore.
  if (!setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "de_DE.UTF-8 is not installed";
  EXPECT_EQ(tervolan_temperature_bar(21.5).text, "21.5 °C");
  EXPECT_EQ(tervolan_battery_tooltip(3706), "3.71 V");
  setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
