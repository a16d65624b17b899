/*
 * Creates and removes a test's scratch directory, and reads and writes whole files in one go with
 * GLib.
 */
#include "tests/support/temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <stdexcept>

#include "common/c_ptr.h"

TempDir::TempDir() {
  GCharPtr dir(g_dir_make_tmp("tervolan-test-XXXXXX", nullptr));
  if (!dir) throw std::runtime_error("cannot create a temporary directory");
  path_ = dir.get();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return "";
  GCharPtr owner(contents);
  // Built with the length, so NUL bytes in the file are kept.
  return std::string(contents, length);
}

bool write_file(const std::string& path, const std::string& text) {
  return g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr);
}
