#include "server/core/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/c_ptr.h"

namespace {

bool parse(std::vector<std::string> args, GError** error = nullptr) {
  TervolanOptions::reset();
  args.insert(args.begin(), "tervoland");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** p = argv.data();
  return tervolan_options_parse(argc, p, error);
}

TEST(Options, LongAndShortNames) {
  ASSERT_TRUE(parse(
      {"-d", "x.db", "-p", "9000", "-x", "60", "-c", "30", "-w", "/srv/www", "-S", "-s", "-v"}));
  EXPECT_EQ(TervolanOptions::db_path, "x.db");
  EXPECT_EQ(TervolanOptions::port, 9000);
  EXPECT_EQ(TervolanOptions::max_data_age, 60);
  EXPECT_EQ(TervolanOptions::cron_interval, 30);
  EXPECT_EQ(TervolanOptions::www_path, "/srv/www");
  EXPECT_TRUE(TervolanOptions::save_config && TervolanOptions::console && TervolanOptions::verbose);
  EXPECT_FALSE(TervolanOptions::version);

  ASSERT_TRUE(parse({"--db-path=y.db", "--port=1", "--max-data-age=2", "--cron-interval=3",
                     "--www-path=w", "--save-config", "--console", "--verbose", "--version"}));
  EXPECT_EQ(TervolanOptions::db_path, "y.db");
  EXPECT_EQ(TervolanOptions::port + TervolanOptions::max_data_age + TervolanOptions::cron_interval,
            6);
  EXPECT_TRUE(TervolanOptions::version);
}

TEST(Options, NothingGivenLeavesInitialValues) {
  ASSERT_TRUE(parse({}));
  EXPECT_EQ(TervolanOptions::db_path, "tervoland.db");
  EXPECT_EQ(TervolanOptions::port, 0);
  EXPECT_FALSE(TervolanOptions::www_path);
  EXPECT_TRUE(TervolanOptions::auto_register);
  TervolanOptions::apply_defaults();
  EXPECT_EQ(TervolanOptions::port, 8080);
  EXPECT_EQ(TervolanOptions::cron_interval, 3600);
  EXPECT_EQ(TervolanOptions::max_data_age, 1209600);
  EXPECT_EQ(TervolanOptions::www_path, "www");
  EXPECT_FALSE(TervolanOptions::smtp_server);
}

TEST(Options, SynchronousModes) {
  ASSERT_TRUE(parse({}));
  EXPECT_FALSE(TervolanOptions::synchronous);
  ASSERT_TRUE(parse({"--synchronous=full"}));
  EXPECT_EQ(TervolanOptions::synchronous, "full");
  ASSERT_TRUE(parse({"--synchronous", "normal"}));
  EXPECT_EQ(TervolanOptions::synchronous, "normal");
}

TEST(Options, ParseErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--port", "abc"},
           {"--bogus"},
           {"-p"},
           {"--port=99999999999"},
           // A negative retention age would make the cleanup delete every row, a negative
           // interval would run the jobs every second: both are refused like a bad value.
           {"--max-data-age=-1"},
           {"-x", "-3600"},
           {"--cron-interval=-1"},
           {"-c", "-60"},
           {"--synchronous=off"},
           {"--synchronous", "FULL"}}) {
    GError* error = nullptr;
    EXPECT_FALSE(parse(args, &error)) << args[0];
    GErrorPtr owner(error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, G_OPTION_ERROR);
  }
}

}  // namespace
