// Shared by the libFuzzer targets: the log policy, and reading a fuzz input piece by piece.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// A critical or error from any domain is a failed g_return_if_fail() or a broken invariant:
// the input has found a fault, so the run stops there. A library's warning stops it too. Our
// own warnings and messages (no domain) are expected for bad input and go to `own` when given,
// else nowhere, so they cost nothing while the fuzzer runs.
inline void fuzz_log_policy(GLogFunc own = nullptr) {
  static GLogFunc own_handler = nullptr;
  own_handler = own;
  g_log_set_default_handler(
      +[](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        bool fatal = (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0 ||
                     (domain && (level & G_LOG_LEVEL_WARNING));
        if (fatal) {
          fprintf(stderr, "fuzz: %s log from %s: %s\n",
                  level & G_LOG_LEVEL_WARNING ? "warning" : "critical", domain ? domain : "(ours)",
                  message);
          abort();
        }
        if (own_handler) own_handler(domain, level, message, nullptr);
      },
      nullptr);
}

// Cuts a fuzz input into pieces: fixed-size numbers from the front and lines of text.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The text up to the next '\n' (which is dropped), or the whole rest.
  std::string_view line() {
    size_t end = rest_.find('\n');
    std::string_view piece = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return piece;
  }
  // The next bytes as a value of type T (zero bytes past the end).
  template <typename T>
  T take() {
    T value{};
    size_t n = std::min(sizeof(T), rest_.size());
    memcpy(&value, rest_.data(), n);
    rest_.remove_prefix(n);
    return value;
  }
  // Everything not yet taken.
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};
