// TervolanLoginThrottle: slows down password guessing without locking the real owner out.
//
// Failed logins are counted per client address (IPv6 by its /64 network) and per name and
// address together. Past a few free failures, each further failure makes that address, or that
// name from that address, wait before its next password is checked, twice as long each time up
// to a ceiling; the caller answers at once instead ("try again later"), without hashing. A name
// under attack from many addresses only loses the free failures of its (name, address) pairs:
// an address that never failed for it is checked as always, so nobody elsewhere can lock its
// owner out, and a credential verified before is accepted from the cache before any of this.
// Counts are forgotten after a quiet spell, and the books are bounded.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <string>
#include <unordered_map>

struct TervolanThrottleLimits {
  int address_free = 20;    // failures from one address before it must wait
  int pair_free = 5;        // failures for one name from one address before the pair must wait
  int name_pressure = 100;  // failures for a name from all addresses that leave its pairs 1 free
  gint64 first_wait_us = 1 * G_USEC_PER_SEC;
  gint64 max_wait_us = 5 * 60 * G_USEC_PER_SEC;
  gint64 forget_us = 15 * 60 * G_USEC_PER_SEC;  // a count with no failure for this long goes
  size_t max_entries = 10000;                   // per table
};

class TervolanLoginThrottle {
 public:
  explicit TervolanLoginThrottle(const TervolanThrottleLimits& limits = {}) : limits_(limits) {}

  // How long `address` must still wait before a password for `name` is checked; 0: check now.
  gint64 wait_us(const std::string& name, const std::string& address, gint64 now_us);
  // Counts a wrong password for `name` from `address`.
  void failed(const std::string& name, const std::string& address, gint64 now_us);
  // Clears the failures of `name` from `address` (not those of the address).
  void succeeded(const std::string& name, const std::string& address);
  void set_limits(const TervolanThrottleLimits& limits) { limits_ = limits; }

  // The key an address counts under: IPv4 whole, IPv6 by its /64 network.
  static std::string address_key(GInetAddress* address);

 private:
  struct Count {
    int failures = 0;
    gint64 last_us = 0;
    gint64 until_us = 0;  // waits until then
  };
  using Table = std::unordered_map<std::string, Count>;
  Count& count(Table& table, const std::string& key, gint64 now_us);
  void fail(Count& count, int free_failures, gint64 now_us) const;
  void prune(Table& table, gint64 now_us) const;

  TervolanThrottleLimits limits_;
  Table addresses_;
  Table pairs_;
  Table names_;
};
