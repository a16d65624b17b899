/*
 * Failed logins are counted in three books: by address, by name with address, and by name alone.
 * Only the first two set waits; the name's total just decides how many free failures a pair gets.
 * The caller asks for the wait before it checks a password and reports the outcome afterwards,
 * passing the time in, so its calls must share one clock.
 */
#include "server/api/login_throttle.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/c_ptr.h"

namespace {

// Names as the books keep them: a long one (a header may hold kilobytes) by its digest, so the
// books stay small.
constexpr size_t kLongName = 64;

// A digest key has 65 characters, the marker byte and 64 hex digits, so it cannot equal a name
// kept whole.
std::string name_key(const std::string& name) {
  if (name.size() <= kLongName) return name;
  GCharPtr digest(g_compute_checksum_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(name.data()), name.size()));
  return std::string("\x01") + digest.get();
}

// A name and an address, kept apart by a byte no name holds (names come from the header as
// text without NUL).
std::string pair_key(const std::string& name, const std::string& address) {
  std::string key = address;
  // Appended as a char: the literal "\0" would count as an empty string and add nothing.
  key += '\0';
  key += name_key(name);
  return key;
}

}  // namespace

std::string TervolanLoginThrottle::address_key(GInetAddress* address) {
  if (!address) return std::string();
  if (g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6) {
    // One host holds a whole /64: each of its addresses must not count afresh.
    guint8 network[16] = {};
    memcpy(network, g_inet_address_to_bytes(address), 8);
    GObjectPtr<GInetAddress> masked(g_inet_address_new_from_bytes(network, G_SOCKET_FAMILY_IPV6));
    GCharPtr text(g_inet_address_to_string(masked.get()));
    return std::string(text.get()) + "/64";
  }
  GCharPtr text(g_inet_address_to_string(address));
  return text.get();
}

gint64 TervolanLoginThrottle::wait_us(const std::string& name, const std::string& address,
                                      gint64 now_us) {
  gint64 until = 0;
  if (auto it = addresses_.find(address); it != addresses_.end())
    until = std::max(until, it->second.until_us);
  if (auto it = pairs_.find(pair_key(name, address)); it != pairs_.end())
    until = std::max(until, it->second.until_us);
  return until > now_us ? until - now_us : 0;
}

// Pruning comes before the insert, so the entry returned is not one that was just erased.
TervolanLoginThrottle::Count& TervolanLoginThrottle::count(Table& table, const std::string& key,
                                                           gint64 now_us) {
  if (table.size() >= limits_.max_entries && !table.count(key)) prune(table, now_us);
  Count& count = table[key];
  if (count.last_us && now_us - count.last_us >= limits_.forget_us) count = Count{};
  return count;
}

// With 5 free, failure 6 waits 1 s, failure 7 waits 2 s and failure 15 the ceiling of 300 s (512
// cut down). Doubling stops at the ceiling, so a large count cannot overflow the wait.
void TervolanLoginThrottle::fail(Count& count, int free_failures, gint64 now_us) const {
  ++count.failures;
  count.last_us = now_us;
  int over = count.failures - free_failures;
  if (over <= 0) return;
  gint64 wait = limits_.first_wait_us;
  for (int i = 1; i < over && wait < limits_.max_wait_us; ++i) wait *= 2;
  count.until_us = now_us + std::min(wait, limits_.max_wait_us);
}

void TervolanLoginThrottle::failed(const std::string& name, const std::string& address,
                                   gint64 now_us) {
  Count& by_name = count(names_, name_key(name), now_us);
  ++by_name.failures;
  by_name.last_us = now_us;
  // The total already includes this failure: by default the 101st is the first to leave its pair
  // one free.
  int pair_free = by_name.failures > limits_.name_pressure ? 1 : limits_.pair_free;
  fail(count(pairs_, pair_key(name, address), now_us), pair_free, now_us);
  fail(count(addresses_, address, now_us), limits_.address_free, now_us);
}

// The name's total stays too, so a name under pressure still leaves its pairs one free failure.
void TervolanLoginThrottle::succeeded(const std::string& name, const std::string& address) {
  pairs_.erase(pair_key(name, address));
}

void TervolanLoginThrottle::prune(Table& table, gint64 now_us) const {
  for (auto it = table.begin(); it != table.end();)
    it = now_us - it->second.last_us >= limits_.forget_us ? table.erase(it) : std::next(it);
  if (table.size() < limits_.max_entries) return;
  // Still full of recent failures: the older half goes, its waits with it.
  std::vector<gint64> times;
  times.reserve(table.size());
  for (const auto& [key, count] : table) times.push_back(count.last_us);
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  // Entries at the cut go too: times 1, 2, 3, 4 give cut 3 and leave only 4; if all are equal, the
  // table is emptied.
  gint64 cut = *middle;
  for (auto it = table.begin(); it != table.end();)
    it = it->second.last_us <= cut ? table.erase(it) : std::next(it);
}
