/*
 * Walks a text once from front to back and reports the first place where it stops being acceptable
 * JSON; it builds no values. json_strict_check() sets up one StrictChecker per text, and run()
 * reads the root through value(), which recurses through container() for nested arrays and
 * objects. The reading methods share pos_: on success each leaves it just after the item it read.
 * A failure is recorded by fail() and passed up as false, so reading stops at once. Besides the
 * grammar, limits on nesting, value count and integer size apply, and an escaped NUL is refused.
 */
#include "server/api/json_strict.h"

#include <glib.h>

#include <charconv>
#include <cstdint>

namespace {

// A recursive-descent reader that only checks; the nesting limit bounds its recursion.
class StrictChecker {
 public:
  StrictChecker(std::string_view text, int max_depth, std::size_t max_values)
      : text_(text), max_depth_(max_depth), max_values_(max_values) {}

  std::optional<JsonSyntaxError> run() {
    if (text_.empty()) return JsonSyntaxError{0, "the body is empty"};
    skip_space();
    if (value()) {
      skip_space();
      if (pos_ < text_.size()) fail(pos_, "more text after the JSON value");
    }
    return error_;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Has no bounds check of its own, so callers test at_end() first.
  char peek() const { return text_[pos_]; }

  // Keeps the first error and returns false, so a caller can record and leave in one statement.
  bool fail(std::size_t at, std::string reason) {
    if (!error_) error_ = JsonSyntaxError{at, std::move(reason)};
    return false;
  }

  // "unexpected 'x'" for printable ASCII, the byte's value otherwise.
  bool unexpected(const char* expected) {
    if (at_end()) return fail(pos_, std::string("unexpected end, expected ") + expected);
    unsigned char c = static_cast<unsigned char>(peek());
    char shown[16];
    if (c > 0x20 && c < 0x7f)
      g_snprintf(shown, sizeof shown, "'%c'", c);
    else
      g_snprintf(shown, sizeof shown, "byte 0x%02x", c);
    return fail(pos_, std::string("unexpected ") + shown + ", expected " + expected);
  }

  // JSON whitespace is exactly space, tab, line feed and carriage return.
  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++pos_;
  }

  bool value() {
    if (at_end()) return unexpected("a value");
    // Counted before the value is read, so containers count as well. Member names do not, as
    // container() reads them with string() directly: {"a":[1,"b"]} holds 4 values.
    if (++values_ > max_values_)
      return fail(pos_, "more than " + std::to_string(max_values_) + " values");
    switch (peek()) {
      case '{':
        return container('}');
      case '[':
        return container(']');
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (peek() == '-' || g_ascii_isdigit(peek())) return number();
        return unexpected("a value");
    }
  }

  bool literal(std::string_view word) {
    // The error points at the word's start: "nul" gives an unexpected 'n' at byte 0.
    if (text_.substr(pos_, word.size()) != word) return unexpected("a value");
    pos_ += word.size();
    return true;
  }

  // An object (`close` '}') or an array (`close` ']').
  bool container(char close) {
    // Checked before descending, which bounds the stack. A failure leaves depth_ raised; that does
    // no harm, since the whole check ends with it.
    if (++depth_ > max_depth_)
      return fail(pos_, "nested more than " + std::to_string(max_depth_) + " levels deep");
    ++pos_;
    skip_space();
    // An empty container is settled here, because the loop demands an item on each pass. That is
    // how "[1,]" fails at byte 3.
    if (!at_end() && peek() == close) {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      if (close == '}') {
        if (at_end() || peek() != '"') return unexpected("a member name in double quotes");
        if (!string()) return false;
        skip_space();
        if (at_end() || peek() != ':') return unexpected("':'");
        ++pos_;
        skip_space();
      }
      if (!value()) return false;
      skip_space();
      if (!at_end() && peek() == ',') {
        ++pos_;
        skip_space();
        continue;
      }
      if (!at_end() && peek() == close) {
        ++pos_;
        --depth_;
        return true;
      }
      return unexpected(close == '}' ? "',' or '}'" : "',' or ']'");
    }
  }

  bool digits(const char* what) {
    if (at_end() || !g_ascii_isdigit(peek())) return unexpected(what);
    while (!at_end() && g_ascii_isdigit(peek())) ++pos_;
    return true;
  }

  bool number() {
    std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A zero must stand alone before any fraction or exponent. 010 is reported at its zero; 0x10
    // is read as 0, and the caller then stops at the 'x'.
    if (!at_end() && peek() == '0') {
      ++pos_;
      if (!at_end() && g_ascii_isdigit(peek())) return fail(pos_ - 1, "number with a leading zero");
    } else if (!digits("a digit")) {
      return false;
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      integer = false;
      if (!digits("a digit after the decimal point")) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integer = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits("a digit in the exponent")) return false;
    }
    if (integer) {
      // The parser would wrap such a literal around modulo 2^64 into an unrelated number.
      std::int64_t parsed = 0;
      // std::from_chars() accepts the minus sign, so the range from start covers the whole
      // literal: -9223372036854775808 fits, 9223372036854775808 does not. A literal with a
      // fraction or exponent skips this.
      auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, parsed);
      if (ec != std::errc()) return fail(start, "integer out of the 64-bit range");
    }
    return true;
  }

  // Four hexadecimal digits after "\u".
  bool hex4(unsigned* code) {
    if (pos_ + 4 > text_.size()) return fail(pos_, "unexpected end in a \\u escape");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_ + i];
      if (!g_ascii_isxdigit(c)) return fail(pos_ + i, "a \\u escape needs four hex digits");
      *code = *code * 16 + static_cast<unsigned>(g_ascii_xdigit_value(c));
    }
    pos_ += 4;
    return true;
  }

  bool escape() {
    std::size_t start = pos_;  // at the backslash
    ++pos_;
    if (at_end()) return fail(start, "unexpected end in an escape");
    char c = peek();
    ++pos_;
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
        c == 't')
      return true;
    if (c != 'u') return fail(start, "invalid escape in a string");
    unsigned code = 0;
    if (!hex4(&code)) return false;
    // Valid JSON, but texts are kept as C strings: everything after a NUL would be lost, so a
    // password would be stored cut short.
    if (code == 0) return fail(start, "a NUL character (\\u0000) cannot be stored");
    if (code >= 0xdc00 && code <= 0xdfff) return fail(start, "unpaired surrogate in a \\u escape");
    if (code >= 0xd800 && code <= 0xdbff) {
      // A high surrogate counts only with the low one that completes the character.
      unsigned low = 0;
      if (text_.substr(pos_, 2) != "\\u") return fail(start, "unpaired surrogate in a \\u escape");
      pos_ += 2;
      if (!hex4(&low)) return false;
      if (low < 0xdc00 || low > 0xdfff) return fail(start, "unpaired surrogate in a \\u escape");
    }
    return true;
  }

  bool string() {
    // Kept for a string that never closes: the error points at its opening quote, not at the end
    // of the text.
    std::size_t start = pos_;
    ++pos_;  // the opening quote
    while (!at_end()) {
      // Unsigned, because a plain char may be signed: bytes from 0x80 up would then be negative
      // and be taken for control characters.
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail(pos_, "control character in a string");
      } else if (c < 0x80) {
        ++pos_;
      } else {
        const char* p = text_.data() + pos_;
        // Gets the remaining length, so it does not read past the view. It returns -1 for an
        // invalid sequence and -2 for one cut off by the end of the text.
        gunichar ch = g_utf8_get_char_validated(p, static_cast<gssize>(text_.size() - pos_));
        if (ch == static_cast<gunichar>(-1) || ch == static_cast<gunichar>(-2))
          return fail(pos_, "invalid UTF-8");
        pos_ += static_cast<std::size_t>(g_utf8_next_char(p) - p);
      }
    }
    return fail(start, "string without its closing quote");
  }

  std::string_view text_;
  int max_depth_;
  std::size_t max_values_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t values_ = 0;
  std::optional<JsonSyntaxError> error_;
};

}  // namespace

std::string JsonSyntaxError::message() const {
  return "Invalid JSON at byte " + std::to_string(offset) + ": " + reason;
}

std::optional<JsonSyntaxError> json_strict_check(std::string_view text, int max_depth,
                                                 std::size_t max_values) {
  return StrictChecker(text, max_depth, max_values).run();
}
