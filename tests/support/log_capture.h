// Collects what is logged while it lives (the default handler is put back afterwards), so that a
// test can see a failure say why.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

class TervolanLogCapture {
 public:
  TervolanLogCapture() { previous_ = g_log_set_default_handler(&TervolanLogCapture::handle, this); }
  ~TervolanLogCapture() { g_log_set_default_handler(previous_, nullptr); }
  TervolanLogCapture(const TervolanLogCapture&) = delete;
  TervolanLogCapture& operator=(const TervolanLogCapture&) = delete;

  // Each message as logged, in order.
  const std::vector<std::string>& messages() const { return messages_; }
  // All of them, one after another.
  std::string text() const {
    std::string all;
    for (const std::string& message : messages_) all += message;
    return all;
  }
  // Whether some message contains `part`.
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  static void handle(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<TervolanLogCapture*>(self)->messages_.push_back(message);
  }
  GLogFunc previous_;
  std::vector<std::string> messages_;
};
