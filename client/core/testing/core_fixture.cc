/*
 * Builds the application for tests on in-memory settings and a scripted HTTP fake, and drives the
 * GLib main loop until a condition holds. The constructor fills in a server address and login, and
 * connect() then marks that server as accepted.
 */
#include "client/core/testing/core_fixture.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

#include "client/core/settings.h"
#include "common/c_ptr.h"

GSettings* tervolan_test_memory_settings() {
  using SourcePtr = CPtr<GSettingsSchemaSource, g_settings_schema_source_unref>;
  using SchemaPtr = CPtr<GSettingsSchema, g_settings_schema_unref>;
  // No default source is tried, so a schema installed on the machine cannot stand in for the built
  // one.
  SourcePtr source(
      g_settings_schema_source_new_from_directory(TERVOLAN_BIN_DIR, nullptr, FALSE, nullptr));
  if (!source) return nullptr;
  SchemaPtr schema(g_settings_schema_source_lookup(source.get(), kTervolanSchemaId, FALSE));
  if (!schema) return nullptr;
  GObjectPtr<GSettingsBackend> backend(g_memory_settings_backend_new());
  return g_settings_new_full(schema.get(), backend.get(), nullptr);
}

CoreTest::CoreTest() {
  GSettings* settings = tervolan_test_memory_settings();
  EXPECT_NE(settings, nullptr) << "no compiled settings schema in " TERVOLAN_BIN_DIR;
  auto fake = std::make_unique<TervolanHttpFake>();
  // The pointer is taken before the move gives the fake to the application, and is valid only
  // while `app` lives.
  http = fake.get();
  app = std::make_unique<TervolanApplication>(settings, std::move(fake), listener);
  g_settings_set_string(settings, "rest-addr", "127.0.0.1");
  g_settings_set_int(settings, "rest-port", 8080);
  g_settings_set_string(settings, "rest-user", "alice");
  g_settings_set_string(settings, "rest-pass", "secret");
}

CoreTest::~CoreTest() {
  // The application goes first, while the listener it refers to still exists.
  app.reset();
}

bool tervolan_test_run_until(const std::function<bool()>& done, double seconds) {
  gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  // A tick keeps the loop waking up even when nothing else is pending.
  guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  // The condition is evaluated again here, so `done` must give the same answer when called
  // repeatedly.
  return done();
}

void CoreTest::connect(int api) {
  app->connection().accept("127.0.0.1", api);
}

std::string CoreTest::text_setting(const char* key) {
  GCharPtr value(g_settings_get_string(app->settings(), key));
  return value.get();
}

bool CoreTest::run_until(const std::function<bool()>& done, double seconds) {
  return tervolan_test_run_until(done, seconds);
}
