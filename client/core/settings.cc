/*
 * Opens the client's settings on a key file instead of the desktop's own store. The schema is
 * looked up first, and only when it is found is the file prepared and handed to a key file
 * backend, so a failed lookup leaves no file behind.
 */
#include "client/core/settings.h"

#include <fcntl.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include "common/c_ptr.h"
#include "common/log.h"

namespace {

using SchemaPtr = CPtr<GSettingsSchema, g_settings_schema_unref>;
using SchemaSourcePtr = CPtr<GSettingsSchemaSource, g_settings_schema_source_unref>;

SchemaPtr find_schema(const std::string& program_dir) {
  SchemaSourcePtr local(
      g_settings_schema_source_new_from_directory(program_dir.c_str(), nullptr, FALSE, nullptr));
  // The directory source has no parent, so this lookup cannot fall through to the system's
  // schemas.
  if (local) {
    SchemaPtr schema(g_settings_schema_source_lookup(local.get(), kTervolanSchemaId, FALSE));
    if (schema) return schema;
  }
  // This source is borrowed from GLib, so it is not wrapped in a pointer that would release it.
  GSettingsSchemaSource* defaults = g_settings_schema_source_get_default();
  if (!defaults) return nullptr;
  return SchemaPtr(g_settings_schema_source_lookup(defaults, kTervolanSchemaId, TRUE));
}

// The key file holds the server password, so it is created private before the backend sees it;
// the backend's later rewrites keep the mode of the existing file.
void prepare_file(const std::string& path) {
  GCharPtr dir(g_path_get_dirname(path.c_str()));
  g_mkdir_with_parents(dir.get(), 0700);
  // There is no O_TRUNC, so stored values survive.
  int fd = g_open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  // The mode given to g_open applies only to a new file; this narrows an existing one.
  g_chmod(path.c_str(), 0600);
}

}  // namespace

std::string tervolan_settings_file() {
  GCharPtr path(g_build_filename(g_get_user_config_dir(), "tervolan", "settings.ini", nullptr));
  return path.get();
}

GSettings* tervolan_settings_open(const std::string& program_dir) {
  SchemaPtr schema = find_schema(program_dir);
  if (!schema) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Settings schema %s not found\n", kTervolanSchemaId);
    return nullptr;
  }
  std::string file = tervolan_settings_file();
  prepare_file(file);
  GObjectPtr<GSettingsBackend> backend(g_keyfile_settings_backend_new(
      file.c_str(), g_settings_schema_get_path(schema.get()), "tervolan"));
  // The settings object takes its own reference to the backend; the caller owns the result.
  return g_settings_new_full(schema.get(), backend.get(), nullptr);
}
