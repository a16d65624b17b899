// The export's file: written beside its target and put in its place only when whole, with the
// old file's mode, through a symbolic link, and in place where the target cannot be replaced.
#include "client/core/export_file.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// The names in a folder.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> found;
  GDir* listing = g_dir_open(dir.c_str(), 0, nullptr);
  while (const char* name = listing ? g_dir_read_name(listing) : nullptr) found.insert(name);
  if (listing) g_dir_close(listing);
  return found;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class ExportFileUnit : public testing::Test {
 protected:
  ExportFileUnit() : mask_(umask(022)) {}
  ~ExportFileUnit() override { umask(mask_); }
  TempDir dir;
  // More than the file's buffer, so that it is written out on the way.
  const std::string big = std::string(1 << 20, 'x') + "end\n";

 private:
  mode_t mask_;
};

TEST_F(ExportFileUnit, TheTargetAppearsOnlyWhole) {
  struct Case {
    const char* what;
    const char* old_content;  // nullptr: no file yet
    mode_t old_mode;
    mode_t mode;
  } cases[] = {
      {"new file", nullptr, 0, 0644},
      {"replaced file keeps its mode", "old\n", 0640, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = dir.file("out.csv");
    std::remove(target.c_str());
    if (c.old_content) {
      write_file(target, c.old_content);
      chmod(target.c_str(), c.old_mode);
    }
    std::unique_ptr<TervolanExportFile> file = TervolanExportFile::open(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("head\n"));
    ASSERT_TRUE(file->write(big));
    // Half-way: the target is as it was, the data sits in a hidden file beside it.
    EXPECT_EQ(read_file(target), c.old_content ? c.old_content : "");
    EXPECT_EQ(g_file_test(target.c_str(), G_FILE_TEST_EXISTS), c.old_content != nullptr);
    std::string temp = file->temp_path();
    EXPECT_TRUE(g_str_has_prefix(temp.c_str(), dir.file(".out.csv.").c_str())) << temp;
    EXPECT_EQ(names(dir.path()).size(), c.old_content ? 2u : 1u);
    ASSERT_TRUE(file->commit()) << file->error();
    EXPECT_EQ(read_file(target), "head\n" + big);
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(names(dir.path()), std::set<std::string>{"out.csv"});
  }
}

TEST_F(ExportFileUnit, AnAbandonedFileLeavesNothing) {
  std::string kept = dir.file("kept.csv"), fresh = dir.file("fresh.csv");
  write_file(kept, "precious\n");
  for (const std::string& target : {kept, fresh}) {
    std::unique_ptr<TervolanExportFile> file = TervolanExportFile::open(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(big));
    if (target == kept)
      file->abandon();
    else
      file.reset();  // dropped without a word, as a failed export's job is
  }
  EXPECT_EQ(read_file(kept), "precious\n");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"kept.csv"});
}

// A link to a file: the file it names gets the export, the link stays a link.
TEST_F(ExportFileUnit, ALinkIsFollowed) {
  mkdir(dir.file("real").c_str(), 0700);
  std::string real = dir.file("real/data.csv"), link = dir.file("link.csv");
  write_file(real, "old\n");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  std::unique_ptr<TervolanExportFile> file = TervolanExportFile::open(link);
  ASSERT_TRUE(file);
  file->write("new\n");
  ASSERT_TRUE(file->commit()) << file->error();
  EXPECT_TRUE(g_file_test(link.c_str(), G_FILE_TEST_IS_SYMLINK));
  EXPECT_EQ(read_file(real), "new\n");
  EXPECT_EQ(names(dir.file("real")), std::set<std::string>{"data.csv"});
}

// A pipe (as /dev/stdout often is) or a device cannot be replaced: it is written in place, and
// nothing is created beside it.
TEST_F(ExportFileUnit, WhatIsNotARegularFileIsWrittenInPlace) {
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::unique_ptr<TervolanExportFile> file = TervolanExportFile::open(fifo);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->temp_path(), "");
  file->write("through the pipe\n");
  ASSERT_TRUE(file->commit()) << file->error();
  char buffer[64] = {};
  EXPECT_EQ(read(reader, buffer, sizeof buffer), 17);
  EXPECT_STREQ(buffer, "through the pipe\n");
  close(reader);
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"pipe"});

  // A full disk: the failure is told, not taken for success.
  file = TervolanExportFile::open("/dev/full");
  ASSERT_TRUE(file);
  file->write(big);
  EXPECT_FALSE(file->commit());
  EXPECT_EQ(file->error(), "Unable to write data: No space left on device");
}

TEST_F(ExportFileUnit, AFolderThatCannotBeWrittenIsToldAtOnce) {
  TervolanLogCapture log;
  EXPECT_FALSE(TervolanExportFile::open(dir.file("missing/out.csv")));
  EXPECT_TRUE(log.contains("Error opening file " + dir.file("missing/out.csv") +
                           ": No such file or directory"))
      << log.text();
}

}  // namespace
