// The client's persistent settings: a GSettings schema found beside the program first, with its
// values kept in a private key file in the user's configuration directory, so that they work
// without a desktop session or D-Bus.
#pragma once

#include <gio/gio.h>

#include <string>

// The identifier of the client's settings schema.
inline constexpr const char* kTervolanSchemaId = "org.tervolan.tervolan";

// The key file that holds the values: $XDG_CONFIG_HOME/tervolan/settings.ini.
std::string tervolan_settings_file();

// Opens the settings, looking for the compiled schema in `program_dir` before the default schema
// sources; nullptr (logged) when no schema is found.
GSettings* tervolan_settings_open(const std::string& program_dir);
