#include "client/serial/usb_link.h"

#include <glib-unix.h>

#include "client/serial/receive.h"
#include "common/log.h"

TervolanUsbLink::~TervolanUsbLink() {
  close();
}

bool TervolanUsbLink::open(const std::string& name, int baud) {
  close();
  port_ = ports_.open(name, baud);
  if (!port_) return false;
  watch_ = g_unix_fd_add(port_->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                         &TervolanUsbLink::on_readable, this);
  return true;
}

void TervolanUsbLink::close() {
  if (watch_) {
    g_source_remove(watch_);
    watch_ = 0;
  }
  if (!port_) return;
  port_->close();
  port_.reset();
}

bool TervolanUsbLink::write(const std::string& bytes) {
  std::size_t written = port_ ? port_->write(bytes.data(), bytes.size(), write_timeout_ms_) : 0;
  if (written == bytes.size() && port_) return true;
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "blocking_write() failed\n");
  return false;
}

gboolean TervolanUsbLink::on_readable(gint, GIOCondition, gpointer self) {
  auto* link = static_cast<TervolanUsbLink*>(self);
  if (link->receive_once()) return G_SOURCE_CONTINUE;
  // The source goes away by returning; close() must not remove it a second time.
  link->watch_ = 0;
  std::string name = link->port_name();
  link->close();
  TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Port %s closed: the sensor went away\n", name.c_str());
  if (link->lost_) link->lost_();
  return G_SOURCE_REMOVE;
}

bool TervolanUsbLink::receive_once() {
  std::optional<std::string> chunk = port_->read();
  if (!chunk) return false;
  // One chunk per wake-up: the rest of a burst stays readable and comes on the next turn of the
  // loop, after whatever else is waiting there.
  if (chunk->empty() || !receiver_) return true;
  std::string text = tervolan_receive_text(*chunk);
  if (!text.empty()) receiver_(text);
  return true;
}
