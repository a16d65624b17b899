// An export's file while it is written: the data goes to a hidden temporary file beside the
// target (".<name>.XXXXXX" in the same folder), which replaces the target only once everything
// was written and flushed. So a refused, failed or interrupted export never leaves a partial file
// under the target's name, and an existing file keeps its old content until the new one is
// whole. A target that exists and is not a regular file (a terminal, a pipe, /dev/stdout) cannot
// be replaced: it is written in place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

class TervolanExportFile {
 public:
  // Opens the temporary file beside `path` (or `path` itself, see above); none after a logged
  // warning ("Error opening file PATH: why").
  static std::unique_ptr<TervolanExportFile> open(const std::string& path);
  // Drops what was written unless it was committed.
  ~TervolanExportFile();
  TervolanExportFile(const TervolanExportFile&) = delete;
  TervolanExportFile& operator=(const TervolanExportFile&) = delete;

  // Appends `data` (buffered); false once a write failed (error() says why).
  bool write(std::string_view data);
  // Writes out the rest, flushes it to the disk and puts the file in the target's place; false
  // when any of that failed (error() says why; the temporary file is gone then).
  bool commit();
  // Drops what was written: the temporary file is removed.
  void abandon();

  const std::string& error() const { return error_; }
  // The temporary file being written; "" when the target is written in place.
  const std::string& temp_path() const { return temp_; }

 private:
  TervolanExportFile() = default;
  bool write_out();
  // Notes why a step failed (the first reason is kept) and returns false.
  bool failed(const char* what, int error_number);

  int fd_ = -1;
  std::string target_;  // the path renamed over (symbolic links resolved)
  std::string temp_;
  std::string buffer_;
  std::string error_;
};
