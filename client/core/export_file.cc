#include "client/core/export_file.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/c_ptr.h"
#include "common/log.h"

namespace {

// Writes are gathered up to this size, so a table written a line at a time costs few calls.
constexpr size_t kBuffer = 256 * 1024;

}  // namespace

std::unique_ptr<TervolanExportFile> TervolanExportFile::open(const std::string& path) {
  std::unique_ptr<TervolanExportFile> file(new TervolanExportFile);
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  int error_number = 0;
  if (exists && !S_ISREG(st.st_mode)) {
    file->fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    error_number = errno;
  } else {
    // A link is followed: the file it names is replaced, the link stays.
    file->target_ = path;
    if (exists) {
      GCharPtr real(realpath(path.c_str(), nullptr));
      if (real) file->target_ = real.get();
    }
    GCharPtr dir(g_path_get_dirname(file->target_.c_str()));
    GCharPtr base(g_path_get_basename(file->target_.c_str()));
    GCharPtr name(g_strdup_printf(".%s.XXXXXX", base.get()));
    GCharPtr temp(g_build_filename(dir.get(), name.get(), nullptr));
    // A new file gets the usual mode (0666 less the umask); a replaced one keeps its own.
    file->fd_ = g_mkstemp_full(temp.get(), O_WRONLY | O_CLOEXEC, 0666);
    error_number = errno;
    if (file->fd_ >= 0) {
      file->temp_ = temp.get();
      if (exists) {
        // Back to the old file's owner where that is allowed (not for another user's file).
        int ignored = fchown(file->fd_, st.st_uid, st.st_gid);
        (void)ignored;
        fchmod(file->fd_, st.st_mode & 07777);
      } else {
        // g_mkstemp_full() creates 0600; a new export is as readable as any other new file.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(file->fd_, 0666 & ~mask);
      }
    }
  }
  if (file->fd_ < 0) {
    TERVOLAN_LOG(G_LOG_LEVEL_WARNING, "Error opening file %s: %s\n", path.c_str(),
                 g_strerror(error_number));
    return nullptr;
  }
  file->buffer_.reserve(kBuffer);
  return file;
}

TervolanExportFile::~TervolanExportFile() {
  abandon();
}

bool TervolanExportFile::failed(const char* what, int error_number) {
  if (error_.empty()) error_ = std::string(what) + ": " + g_strerror(error_number);
  return false;
}

bool TervolanExportFile::write_out() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      buffer_.clear();
      return failed("Unable to write data", n < 0 ? errno : ENOSPC);
    }
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return true;
}

bool TervolanExportFile::write(std::string_view data) {
  if (fd_ < 0 || !error_.empty()) return false;
  if (buffer_.size() + data.size() > kBuffer && !write_out()) return false;
  if (data.size() < kBuffer) {
    buffer_.append(data);
    return true;
  }
  // A large piece goes out without a copy.
  buffer_.assign(data);
  return write_out();
}

bool TervolanExportFile::commit() {
  if (fd_ < 0) return false;
  bool ok = error_.empty() && write_out();
  // Data first, then the name: after a crash the target is either the old file or the whole new
  // one, never an empty or partial one.
  if (ok && !temp_.empty() && fsync(fd_) != 0) ok = failed("Unable to write data", errno);
  if (close(fd_) != 0 && ok) ok = failed("Unable to write data", errno);
  fd_ = -1;
  if (ok && !temp_.empty() && rename(temp_.c_str(), target_.c_str()) != 0)
    ok = failed("Unable to replace the file", errno);
  if (!ok && !temp_.empty()) g_unlink(temp_.c_str());
  temp_.clear();
  return ok;
}

void TervolanExportFile::abandon() {
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
  if (!temp_.empty()) g_unlink(temp_.c_str());
  temp_.clear();
}
