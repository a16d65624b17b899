// What a running process holds, read from /proc: memory and open descriptors.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <fstream>
#include <string>

struct ProcStatus {
  long rss_kb = -1;  // VmRSS: resident now
  long hwm_kb = -1;  // VmHWM: the most resident so far
  int fds = -1;      // open descriptors
};

// The figures of process `pid`; -1 for what cannot be read.
inline ProcStatus proc_status(pid_t pid) {
  ProcStatus status;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == "VmRSS:" && in >> value >> unit) status.rss_kb = value;
    if (key == "VmHWM:" && in >> value >> unit) status.hwm_kb = value;
  }
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    status.fds = 0;
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++status.fds;
    closedir(dir);
  }
  return status;
}
