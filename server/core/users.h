// Logins and their roles. An administrator changes the server's settings and reads its log, and
// can do everything a user can; a user has their own devices, with their readings and
// configuration; a sensor login posts for the devices of the user who owns it and can do nothing
// else, so a password read off a sensor grants no reading of anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/storage/records.h"

class TervolanServer;

// Sets of roles, as route entries name who may call them.
using TervolanRoles = unsigned;
inline constexpr TervolanRoles kTervolanNoLogin = 0;  // no credentials needed
inline constexpr TervolanRoles kTervolanAdmins = 1u << static_cast<int>(TervolanRole::kAdmin);
inline constexpr TervolanRoles kTervolanPeople =
    kTervolanAdmins | 1u << static_cast<int>(TervolanRole::kUser);
inline constexpr TervolanRoles kTervolanAnyLogin =
    kTervolanPeople | 1u << static_cast<int>(TervolanRole::kSensor);

// True when `roles` holds `role`.
inline bool tervolan_roles_hold(TervolanRoles roles, TervolanRole role) {
  return (roles >> static_cast<int>(role)) & 1u;
}

// Why `name` cannot be a login name, or nothing when it can: it must be 1 to 64 bytes of valid
// UTF-8 without control characters and without ':', which ends the name in HTTP Basic.
std::optional<std::string> tervolan_login_name_problem(std::string_view name);

// The login with this id in the server's storage, or nothing when there is none (or its row is
// unusable: a sensor login without an owner acts for nobody).
std::optional<TervolanLogin> tervolan_login_lookup(TervolanServer& server, int id);

// Stores `hash` as the password of login `login_id`; false (logged) when the update failed.
bool tervolan_store_password_hash(TervolanServer& server, int login_id, const std::string& hash);
