#include "server/core/options.h"

#include <deque>
#include <string>
#include <vector>

#include "common/c_ptr.h"

namespace {

// Where GOption leaves one setting's option; `number` starts below every valid value, so an
// option that was not given can be told from one given as 0.
struct Slot {
  const TervolanSetting* setting;
  gint number = G_MININT;
  gchar* text = nullptr;
  gboolean flag = FALSE;
};

// A text option's choices as --help and its error say them: "normal or full".
std::string choices_text(std::string_view choices) {
  std::string text(choices);
  for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|'))
    text.replace(bar, 1, " or ");
  return text;
}

// Puts what slot holds into `settings`; false (with `error`) when the value is not allowed.
bool take(const Slot& slot, TervolanSettings& settings, GError** error) {
  const TervolanSetting& s = *slot.setting;
  std::string option = "--" + std::string(s.option);
  switch (s.kind) {
    case TervolanSettingKind::kInteger:
      if (slot.number == G_MININT) return true;
      // A negative retention age would make the cleanup delete every row, a negative interval
      // would run the jobs every second: both are refused like a bad value.
      if (slot.number < 0) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "Negative value %d for %s",
                    slot.number, option.c_str());
        return false;
      }
      // 0 counts as absent where 0 means "not set"; the port's range is checked at start.
      if (s.zero_unset && slot.number == 0) return true;
      s.set(settings, gint64{slot.number});
      return true;
    case TervolanSettingKind::kText:
      if (!slot.text) return true;
      if (!tervolan_setting_choice_valid(s, slot.text)) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                    "Invalid value '%s' for %s (%s)", slot.text, option.c_str(),
                    choices_text(s.choices).c_str());
        return false;
      }
      s.set(settings, std::string(slot.text));
      return true;
    case TervolanSettingKind::kFlag:
      if (slot.flag) s.set(settings, true);
      return true;
  }
  return true;
}

}  // namespace

bool tervolan_options_parse(int& argc, char**& argv, TervolanCommandLine& out, GError** error) {
  gchar* db_path = nullptr;
  gboolean save_config = FALSE, console = FALSE, version = FALSE;
  std::deque<Slot> slots;  // stable addresses for GOption
  std::vector<GOptionEntry> entries;
  entries.push_back(
      {"db-path", 'd', 0, G_OPTION_ARG_STRING, &db_path, "Path to the database", "FILE"});
  for (const TervolanSetting& setting : tervolan_settings_table()) {
    if (setting.option.empty()) continue;
    Slot& slot = slots.emplace_back(Slot{&setting});
    // The table's texts are string literals: their data() ends in a NUL.
    GOptionEntry entry{setting.option.data(),
                       setting.short_option,
                       0,
                       G_OPTION_ARG_NONE,
                       &slot.flag,
                       setting.help.data(),
                       nullptr};
    if (setting.kind == TervolanSettingKind::kInteger) {
      entry.arg = G_OPTION_ARG_INT;
      entry.arg_data = &slot.number;
    } else if (setting.kind == TervolanSettingKind::kText) {
      entry.arg = G_OPTION_ARG_STRING;
      entry.arg_data = &slot.text;
    }
    if (!setting.arg.empty()) entry.arg_description = setting.arg.data();
    entries.push_back(entry);
  }
  entries.push_back({"save-config", 'S', 0, G_OPTION_ARG_NONE, &save_config,
                     "Permanently save settings from command line", nullptr});
  entries.push_back({"console", 's', 0, G_OPTION_ARG_NONE, &console,
                     "Under Windows, run as a console application (not a service)", nullptr});
  entries.push_back(
      {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print version info and exit", nullptr});
  entries.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});

  GOptionContextPtr context(g_option_context_new(nullptr));
  g_option_context_add_main_entries(context.get(), entries.data(), nullptr);
  g_option_context_set_help_enabled(context.get(), TRUE);
  bool ok = g_option_context_parse(context.get(), &argc, &argv, error);
  GCharPtr db_path_owner(db_path);
  std::vector<GCharPtr> text_owners;
  for (Slot& slot : slots) text_owners.emplace_back(slot.text);
  if (!ok) return false;

  TervolanCommandLine parsed;
  for (const Slot& slot : slots)
    if (!take(slot, parsed.settings, error)) return false;
  if (db_path) parsed.settings.db_path = db_path;
  parsed.save_config = save_config;
  parsed.console = console;
  parsed.version = version;
  out = std::move(parsed);
  return true;
}
