// Reading the server's JSON replies: parsing a body and reading members with defaults, so that a
// missing or null member keeps the value the caller gives.
#pragma once

#include <json-glib/json-glib.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/c_ptr.h"

// Parses `text` without a warning: nothing (with the reason in `error`) when it is not JSON or
// nests arrays and objects deeper than the recursive parser can safely follow; a null node when
// the text holds no value.
std::optional<JsonNodePtr> tervolan_json_load(std::string_view text, std::string* error = nullptr);

// Parses `text`; nullptr after the warning "Unable to parse data: %s".
JsonNodePtr tervolan_json_parse(std::string_view text);

// The root node's object, or nullptr when there is no root or it holds something else.
JsonObject* tervolan_json_root_object(JsonNode* root);

// An integer member (a number or a boolean), or `fallback`.
gint64 tervolan_json_int(JsonObject* object, const char* name, gint64 fallback = 0);
// A number member, or `fallback`.
double tervolan_json_double(JsonObject* object, const char* name, double fallback = 0);
// A boolean member, or `fallback`.
bool tervolan_json_bool(JsonObject* object, const char* name, bool fallback = false);
// A text member, or nothing.
std::optional<std::string> tervolan_json_string(JsonObject* object, const char* name);
// A member's object, or nullptr.
JsonObject* tervolan_json_object(JsonObject* object, const char* name);
// A member's array, or nullptr.
JsonArray* tervolan_json_array(JsonObject* object, const char* name);
