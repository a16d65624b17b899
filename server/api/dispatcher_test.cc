#include "server/api/dispatcher.h"

#include <gtest/gtest.h>

#include "common/c_ptr.h"
#include "server/core/server.h"

namespace {

TEST(Dispatcher, RoutesByWholePathAndAnswersNotFound) {
  TervolanServer server;
  GHashTablePtr query(g_hash_table_new(g_str_hash, g_str_equal));
  struct Case {
    const char* method;
    const char* path;
    bool with_query;
    guint status;
    const char* body;
  } cases[] = {
      {"GET", "/api/helo", false, 200,
       R"({"application":"tervolan","api":3,"revision":0,"age":2})"},
      {"POST", "/api/helo", true, 200,
       R"({"application":"tervolan","api":3,"revision":0,"age":2})"},
      {"GET", "/api/helo/", false, 404, R"({"message":"Not found"})"},
      {"GET", "/api/helox", false, 404, R"({"message":"Not found"})"},
      {"GET", "/api", false, 404, R"({"message":"Not found"})"},
      {"GET", "/api/none", false, 404, R"({"message":"Not found"})"},
  };
  for (const Case& c : cases) {
    ApiRequest request{c.method, c.path, c.with_query ? query.get() : nullptr, "", 1};
    ApiReply reply = tervolan_api_dispatch(server, request);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.body.value_or(""), c.body) << c.method << " " << c.path;
  }
}

TEST(Dispatcher, ErrorBodyEscapesItsText) {
  ApiReply reply = ApiReply::error(400, "bad \"x\"\n\x01 ü");
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.body, R"({"message":"bad \"x\"\n\u0001 ü"})");
  // Texts from libraries may quote what a client sent, bytes that are not UTF-8 included (a lone
  // surrogate's encoding): the reply stays JSON.
  ApiReply quoted = ApiReply::error(400, "at 'm\xed\xa8\x80'");
  ASSERT_TRUE(quoted.body);
  EXPECT_TRUE(
      g_utf8_validate(quoted.body->data(), static_cast<gssize>(quoted.body->size()), nullptr))
      << *quoted.body;
}

}  // namespace
