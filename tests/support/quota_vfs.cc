/*
 * Wraps SQLite's default VFS so that growth of named files is charged to one shared budget. SQLite
 * calls x_open, which opens the real file next to ours and installs the method table; from then on
 * writes, truncations and deletions adjust the count and the other calls are passed straight on.
 * The count is kept per path, not per handle, and is guarded by one mutex because several
 * connections may use the same file. install must run before any file is opened through this VFS,
 * since it finds the real one and fills the tables.
 */
#include "tests/support/quota_vfs.h"

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace quota_vfs {
namespace {

// SQLite allocates this block as raw memory of szOsFile bytes and knows nothing of C++, so x_open
// constructs path by hand and x_close destroys it.
struct QuotaFile {
  sqlite3_file base;  // first, so SQLite's pointer is ours
  std::string path;   // empty for files without a name (temporary files)
  // The default VFS's own file object, in a separate block because its size is known only at run
  // time.
  sqlite3_file* real;
};

// Sizes of the named files, shared by every connection that opens them.
std::mutex g_mutex;
std::map<std::string, sqlite3_int64> g_sizes;
// The sum of all sizes in g_sizes; whoever changes one must change the other under the same lock.
sqlite3_int64 g_used = 0;
sqlite3_int64 g_limit = std::numeric_limits<sqlite3_int64>::max();
sqlite3_vfs g_vfs;
sqlite3_vfs* g_real = nullptr;
sqlite3_io_methods g_methods;

sqlite3_file* real(sqlite3_file* file) {
  return reinterpret_cast<QuotaFile*>(file)->real;
}

// Records that `path` now ends at `end`; false when that does not fit the budget.
bool grow_to(const std::string& path, sqlite3_int64 end) {
  // Only growth past the known end is charged, so rewriting existing pages succeeds even on a full
  // budget. With a limit of 10000, 8192 used and this file at 4096, an end of 8192 needs 4096
  // more; 12288 is over the limit, so the write is refused and the total stays as it was.
  std::lock_guard<std::mutex> lock(g_mutex);
  sqlite3_int64& size = g_sizes[path];
  if (end <= size) return true;
  if (g_used + (end - size) > g_limit) return false;
  g_used += end - size;
  size = end;
  return true;
}

// Gives back the bytes cut off: from 8192 to 4096 returns 4096. An unknown path or an end at or
// past the recorded size changes nothing.
void shrink_to(const std::string& path, sqlite3_int64 end) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_sizes.find(path);
  if (it == g_sizes.end() || end >= it->second) return;
  g_used -= it->second - end;
  it->second = end;
}

// The entry in g_sizes stays, because a closed file still takes up its space until it is deleted.
int x_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<QuotaFile*>(file);
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  sqlite3_free(f->real);
  f->path.~basic_string();
  return rc;
}
int x_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}
int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<QuotaFile*>(file);
  // The charge comes before the real write, so a refused write leaves the file untouched.
  // Temporary files without a name are not counted.
  if (!f->path.empty() && !grow_to(f->path, offset + amount)) return SQLITE_FULL;
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}
int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  auto* f = reinterpret_cast<QuotaFile*>(file);
  int rc = f->real->pMethods->xTruncate(f->real, size);
  // The bytes are released only once the real file has been cut.
  if (rc == SQLITE_OK && !f->path.empty()) shrink_to(f->path, size);
  return rc;
}
int x_sync(sqlite3_file* file, int flags) {
  return real(file)->pMethods->xSync(real(file), flags);
}
int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  return real(file)->pMethods->xFileSize(real(file), size);
}
int x_lock(sqlite3_file* file, int lock) {
  return real(file)->pMethods->xLock(real(file), lock);
}
int x_unlock(sqlite3_file* file, int lock) {
  return real(file)->pMethods->xUnlock(real(file), lock);
}
int x_check_reserved(sqlite3_file* file, int* out) {
  return real(file)->pMethods->xCheckReservedLock(real(file), out);
}
int x_file_control(sqlite3_file* file, int op, void* arg) {
  return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int x_sector_size(sqlite3_file* file) {
  return real(file)->pMethods->xSectorSize(real(file));
}
int x_device(sqlite3_file* file) {
  return real(file)->pMethods->xDeviceCharacteristics(real(file));
}
int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return real(file)->pMethods->xShmMap(real(file), page, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  real(file)->pMethods->xShmBarrier(real(file));
}
int x_shm_unmap(sqlite3_file* file, int remove) {
  return real(file)->pMethods->xShmUnmap(real(file), remove);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<QuotaFile*>(file);
  // Placement new, as the memory holds no string yet; each failure path below must destroy it
  // again.
  new (&f->path) std::string(name ? name : "");
  f->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real->szOsFile));
  if (!f->real) {
    f->path.~basic_string();
    return SQLITE_NOMEM;
  }
  // Zeroed so that pMethods stays null unless the real xOpen sets it, which is how the failure
  // path knows whether there is something to close.
  memset(f->real, 0, static_cast<size_t>(g_real->szOsFile));
  int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods) f->real->pMethods->xClose(f->real);
    sqlite3_free(f->real);
    f->path.~basic_string();
    // A null pMethods tells SQLite that the open failed and xClose must not be called.
    file->pMethods = nullptr;
    return rc;
  }
  file->pMethods = &g_methods;
  if (!f->path.empty()) {
    sqlite3_int64 size = 0;
    f->real->pMethods->xFileSize(f->real, &size);
    std::lock_guard<std::mutex> lock(g_mutex);
    // Only the first open of a path adds its present size; a second connection to the same file
    // would otherwise count it twice. The limit is not checked here, so existing files can take
    // the total past it.
    if (!g_sizes.count(f->path)) {
      g_sizes[f->path] = size;
      g_used += size;
    }
  }
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  int rc = g_real->xDelete(g_real, name, sync_dir);
  if (rc == SQLITE_OK) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_sizes.find(name);
    // A file that was never opened through this VFS has no entry and so nothing to give back.
    if (it != g_sizes.end()) {
      g_used -= it->second;
      g_sizes.erase(it);
    }
  }
  return rc;
}

// The remaining calls go to the real VFS as they are.
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) {
  return g_real->xDlOpen(g_real, name);
}
void x_dl_error(sqlite3_vfs*, int size, char* out) {
  g_real->xDlError(g_real, size, out);
}
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) {
  g_real->xDlClose(g_real, handle);
}
int x_randomness(sqlite3_vfs*, int size, char* out) {
  return g_real->xRandomness(g_real, size, out);
}
int x_sleep(sqlite3_vfs*, int micros) {
  return g_real->xSleep(g_real, micros);
}
int x_current_time(sqlite3_vfs*, double* out) {
  return g_real->xCurrentTime(g_real, out);
}
int x_last_error(sqlite3_vfs*, int size, char* out) {
  // This method may be null in the real VFS; 0 then stands for no error code.
  return g_real->xGetLastError ? g_real->xGetLastError(g_real, size, out) : 0;
}
int x_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

void install() {
  // Looked up only the first time: later the default may be this VFS itself, and forwarding to it
  // would never end.
  if (!g_real) {
    g_real = sqlite3_vfs_find(nullptr);
    // Version 3 of the method table is the one that includes the shared memory calls and
    // xFetch/xUnfetch.
    g_methods = sqlite3_io_methods{3,           x_close,          x_read,         x_write,
                                   x_truncate,  x_sync,           x_file_size,    x_lock,
                                   x_unlock,    x_check_reserved, x_file_control, x_sector_size,
                                   x_device,    x_shm_map,        x_shm_lock,     x_shm_barrier,
                                   x_shm_unmap, x_fetch,          x_unfetch};
    g_vfs = sqlite3_vfs{};
    // Version 2 adds xCurrentTimeInt64; the system call hooks of version 3 are not offered.
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(QuotaFile));
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "quota";
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.xDlOpen = x_dl_open;
    g_vfs.xDlError = x_dl_error;
    g_vfs.xDlSym = x_dl_sym;
    g_vfs.xDlClose = x_dl_close;
    g_vfs.xRandomness = x_randomness;
    g_vfs.xSleep = x_sleep;
    g_vfs.xCurrentTime = x_current_time;
    g_vfs.xGetLastError = x_last_error;
    g_vfs.xCurrentTimeInt64 = x_current_time64;
  }
  // Outside the condition, so that install after uninstall makes this VFS the default again.
  sqlite3_vfs_register(&g_vfs, 1);
}

void uninstall() {
  // Registering a known VFS again only moves it to the default place; "quota" stays registered for
  // the files that still use it.
  if (g_real) sqlite3_vfs_register(g_real, 1);
}

void set_limit(sqlite3_int64 bytes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_limit = bytes;
}

sqlite3_int64 used() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_used;
}

// Negative when the limit was set below what the files already take.
sqlite3_int64 available() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_limit - g_used;
}

}  // namespace quota_vfs
