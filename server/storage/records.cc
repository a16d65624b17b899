/*
 * Maps roles to names and back; parsing compares with tervolan_role_name, so both directions share
 * one spelling.
 */
#include "server/storage/records.h"

const char* tervolan_role_name(TervolanRole role) {
  switch (role) {
    case TervolanRole::kAdmin:
      return "admin";
    case TervolanRole::kUser:
      return "user";
    case TervolanRole::kSensor:
      return "sensor";
  }
  // Reached only by a value outside the enumerators.
  return "user";
}

std::optional<TervolanRole> tervolan_role_parse(std::string_view name) {
  for (TervolanRole role : {TervolanRole::kAdmin, TervolanRole::kUser, TervolanRole::kSensor})
    if (name == tervolan_role_name(role)) return role;
  return std::nullopt;
}
