/*
 * Moves the server's configuration between the JSON reply, the form a dialog edits and the JSON
 * body of a PATCH. A fetch parses the reply into a config, which fill() shows as days and minutes;
 * apply() compares the two passwords, has the form build a change in seconds and sends it. A
 * number that is to be left out is marked by its range, such as a negative age, so the conversions
 * and the body builder must agree on those marks.
 */
#include "client/core/server_config.h"

#include <cmath>

#include "client/core/connection.h"
#include "client/core/json_reader.h"
#include "common/c_ptr.h"

namespace {

// `value` x `factor` as whole seconds, rounded toward zero and held inside 64 bits.
gint64 to_seconds(double value, double factor) {
  double seconds = value * factor;
  // NaN compares false with both limits below, so without this test it would reach the cast, which
  // is undefined for it. The body builder leaves out -1 for the age and for the interval alike.
  if (std::isnan(seconds)) return -1;
  // 2^63 is exactly a double; G_MAXINT64 is not.
  constexpr double kLimit = 9223372036854775808.0;
  // The upper test includes the limit because 2^63 does not fit in 64 signed bits; the lower one
  // excludes it because -2^63 is exactly G_MININT64 and can be cast.
  if (seconds >= kLimit) return G_MAXINT64;
  if (seconds < -kLimit) return G_MININT64;
  return static_cast<gint64>(seconds);
}

}  // namespace

TervolanServerConfig tervolan_server_config_read(JsonObject* root) {
  TervolanServerConfig config;
  config.max_data_age = tervolan_json_int(root, "max-data-age", config.max_data_age);
  config.cron_interval = tervolan_json_int(root, "cron-interval", config.cron_interval);
  // A missing text stays an empty optional, distinct from an empty text, until fill() shows both
  // as empty.
  config.static_root = tervolan_json_string(root, "static-root");
  config.verbose = tervolan_json_bool(root, "verbose", config.verbose);
  config.smtp_server = tervolan_json_string(root, "smtp-server");
  config.email_from = tervolan_json_string(root, "email-from");
  config.email_to = tervolan_json_string(root, "email-to");
  return config;
}

double tervolan_days_from_seconds(gint64 seconds) {
  return seconds / 86400.0;
}

gint64 tervolan_minutes_from_seconds(gint64 seconds) {
  return seconds / 60;
}

gint64 tervolan_seconds_from_days(double days) {
  return to_seconds(days, 86400.0);
}

gint64 tervolan_seconds_from_minutes(double minutes) {
  return to_seconds(minutes, 60.0);
}

std::string tervolan_server_config_patch_body(const TervolanServerConfigChange& change) {
  GObjectPtr<JsonBuilder> builder(json_builder_new());
  JsonBuilder* b = builder.get();
  auto text = [b](const char* name, const std::string& value) {
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, value.c_str());
  };
  json_builder_begin_object(b);
  // Zero is an age worth sending but not an interval, hence the two different comparisons: 0 in
  // both fields yields only "max-data-age".
  if (change.max_data_age >= 0) {
    json_builder_set_member_name(b, "max-data-age");
    json_builder_add_int_value(b, change.max_data_age);
  }
  if (change.cron_interval > 0) {
    json_builder_set_member_name(b, "cron-interval");
    json_builder_add_int_value(b, change.cron_interval);
  }
  text("static-root", change.static_root);
  json_builder_set_member_name(b, "verbose");
  json_builder_add_boolean_value(b, change.verbose);
  if (!change.user_password.empty()) text("user-password", change.user_password);
  if (change.email_section) {
    text("smtp-server", change.smtp_server);
    text("email-from", change.email_from);
    text("email-to", change.email_to);
  }
  json_builder_end_object(b);

  JsonNodePtr root(json_builder_get_root(b));
  GObjectPtr<JsonGenerator> generator(json_generator_new());
  json_generator_set_root(generator.get(), root.get());
  GCharPtr body(json_generator_to_data(generator.get(), nullptr));
  // The text is copied into the returned string before the GLib buffer is freed.
  return body.get();
}

TervolanPasswordCheck tervolan_password_check(const std::string& a, const std::string& b) {
  if (a != b) return TervolanPasswordCheck::kMismatch;
  // The two texts are equal by now, so looking at one tells whether both are empty.
  return a.empty() ? TervolanPasswordCheck::kNone : TervolanPasswordCheck::kMatch;
}

void TervolanServerConfigOps::fetch(ConfigDone done) {
  connection_.request_quiet(
      "GET", "/api/config", kTervolanReplySmall,
      [done = std::move(done)](const TervolanResult& result) {
        // Stays empty when the request failed or its body does not parse; `done` runs in either
        // case, so callers must test it before use.
        std::optional<TervolanServerConfig> config;
        if (result.ok())
          if (JsonNodePtr root = tervolan_json_parse(result.body))
            config = tervolan_server_config_read(tervolan_json_root_object(root.get()));
        done(result, config);
      });
}

void TervolanServerConfigOps::change(const TervolanServerConfigChange& change,
                                     std::function<void(const TervolanResult& result)> done) {
  connection_.request("PATCH", "/api/config", tervolan_server_config_patch_body(change),
                      kTervolanReplySmall, std::move(done));
}

TervolanPasswordCheck TervolanServerConfigOps::apply(
    const TervolanServerConfigForm& form, std::function<void(const TervolanResult& result)> done) {
  TervolanPasswordCheck check = tervolan_password_check(form.password1, form.password2);
  // kNone is sent as well: the other settings still change, and the empty password is left out of
  // the body.
  if (check != TervolanPasswordCheck::kMismatch) change(form.change(), std::move(done));
  return check;
}

void TervolanServerConfigForm::fill(const TervolanServerConfig& config) {
  days = tervolan_days_from_seconds(config.max_data_age);
  minutes = static_cast<double>(tervolan_minutes_from_seconds(config.cron_interval));
  static_root = config.static_root.value_or("");
  verbose = config.verbose;
  password1.clear();
  password2.clear();
  // The passwords are cleared before this return, so a form without e-mail fields drops old
  // entries too.
  if (!email_section) return;
  smtp_server = config.smtp_server.value_or("");
  email_from = config.email_from.value_or("");
  email_to = config.email_to.value_or("");
}

TervolanServerConfigChange TervolanServerConfigForm::change() const {
  TervolanServerConfigChange change;
  change.max_data_age = tervolan_seconds_from_days(days);
  change.cron_interval = tervolan_seconds_from_minutes(minutes);
  change.static_root = static_root;
  change.verbose = verbose;
  // One field is enough because apply() has already compared them; a caller that sends this change
  // directly must compare them first.
  change.user_password = password1;
  change.email_section = email_section;
  if (email_section) {
    change.smtp_server = smtp_server;
    change.email_from = email_from;
    change.email_to = email_to;
  }
  return change;
}
