// A pseudo-terminal pair for tests: the master plays the sensor, the slave's name is what the
// client opens as its port.
#pragma once

#include <cstddef>
#include <string>

class TervolanPtyPair {
 public:
  // Opens a master in raw mode, non-blocking; ok() tells whether that worked.
  TervolanPtyPair();
  ~TervolanPtyPair();
  TervolanPtyPair(const TervolanPtyPair&) = delete;
  TervolanPtyPair& operator=(const TervolanPtyPair&) = delete;

  // Whether the pair exists.
  bool ok() const { return master_ >= 0; }
  // The master's descriptor (the sensor's end).
  int master() const { return master_; }
  // The slave's path, such as /dev/pts/4.
  const std::string& slave_name() const { return slave_name_; }
  // Writes all of `bytes` from the sensor's end; false on failure.
  bool send(const std::string& bytes);
  // Reads from the sensor's end until `size` bytes came or `timeout_ms` passed.
  std::string receive(std::size_t size, int timeout_ms);
  // Closes the sensor's end, as unplugging the sensor would.
  void hang_up();

 private:
  int master_ = -1;
  std::string slave_name_;
};
