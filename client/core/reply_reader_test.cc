// The record reader fed in pieces: whatever the cut, it tells the sink exactly what reading the
// whole body at once tells, finds the same faults, and can be dropped half-way.
#include "client/core/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes every event down as a line.
class Trace : public TervolanReplySink {
 public:
  void meta_timestamp(gint64 time) override { text += "meta " + std::to_string(time) + "\n"; }
  void field(const std::string& key, const TervolanReplyScalar& value) override {
    text += key + "=";
    if (value.integer) text += "i" + std::to_string(*value.integer);
    if (value.number) text += "n" + std::to_string(*value.number);
    if (value.text) text += "s'" + *value.text + "'";
    text += "\n";
  }
  void end_record() override { text += "end\n"; }
  std::string text;
};

struct Outcome {
  bool ok;
  std::string trace;
  std::string error;
};

Outcome whole(const std::string& body) {
  Trace trace;
  std::string error;
  bool ok = tervolan_reply_read(body, trace, &error);
  return {ok, trace.text, error};
}

// `body` fed in pieces of `size` bytes; a failed feed ends the feeding, as an export stops.
Outcome streamed(const std::string& body, size_t size) {
  Trace trace;
  TervolanReplyStream stream(trace);
  bool ok = true;
  for (size_t at = 0; ok && at < body.size(); at += size)
    ok = stream.feed(std::string_view(body).substr(at, size));
  if (ok) ok = stream.finish();
  return {ok, trace.text, ok ? "" : stream.error()};
}

TEST(ReplyStream, EveryCutReadsAsTheWholeBody) {
  const std::string bodies[] = {
      R"({"meta":{"device":3,"timestamp":1700000000},"data":[{"age":10,"T":21.5,"P":101325,)"
      R"("H":45.25},{"age":0,"T":-3e2,"P":1E5,"H":0}]})",
      // Escapes and characters of every length, cut anywhere.
      R"({"data":[{"age":1,"message":"tab\tquote\" back\\ \u00fc\ud83d\ude00 K\u00fcche"},)"
      R"({"age":2,"message":"Küche 😀 日本"}],"meta":{"timestamp":5}})",
      // Nested values, null, booleans, big numbers; a root that is not an object.
      R"({"data":[{"x":{"y":[1,2,{"z":3}]},"A":true,"B":false,"N":null,)"
      R"("U":18446744073709551615,"I":-9223372036854775808}]})",
      R"([{"data":[{"age":1}]}])",
      "  \n{ \"data\" : [ { \"age\" : 7 } ] }\n  ",
      R"({"data":[]})",
  };
  for (const std::string& body : bodies) {
    Outcome expected = whole(body);
    ASSERT_TRUE(expected.ok) << body << ": " << expected.error;
    for (size_t size : {1, 2, 3, 7, 64, 100000}) {
      Outcome got = streamed(body, size);
      EXPECT_TRUE(got.ok) << size << ": " << got.error;
      EXPECT_EQ(got.trace, expected.trace) << size << ": " << body;
    }
  }
}

// A body that is not JSON fails wherever it is cut, with the whole reader's message; the
// records before the fault have reached the sink, none after it.
TEST(ReplyStream, FaultsAreFoundAsInTheWholeBody) {
  const std::string bodies[] = {
      R"({"meta":)",                                   // cut off
      R"({"data":[{"age":1},{"age":2]})",              // bad nesting
      R"({"data":[{"age":1}]} trailing)",              // text after the value
      "{\"data\":[{\"message\":\"raw\ncontrol\"}]}",   // a control character in a string
      "{\"data\":[{\"message\":\"bad \xff byte\"}]}",  // not UTF-8
      "",                                              // nothing at all
  };
  for (const std::string& body : bodies) {
    Outcome expected = whole(body);
    ASSERT_FALSE(expected.ok) << body;
    for (size_t size : {1, 3, 64}) {
      Outcome got = streamed(body, size);
      EXPECT_FALSE(got.ok) << size << ": " << body;
      EXPECT_EQ(got.error, expected.error) << size << ": " << body;
      EXPECT_EQ(got.trace, expected.trace) << size << ": " << body;
    }
  }
}

TEST(ReplyStream, DroppedHalfWayOrAfterAFault) {
  for (const char* first : {R"({"data":[{"age":1)", "not json", ""}) {
    Trace trace;
    {
      TervolanReplyStream stream(trace);
      stream.feed(first);
    }  // must end its parser without waiting for more
    SUCCEED() << first;
  }
  Trace trace;
  TervolanReplyStream stream(trace);
  EXPECT_FALSE(stream.feed("nope"));
  EXPECT_FALSE(stream.feed(R"({"data":[]})"));  // nothing is read after a fault
  EXPECT_FALSE(stream.finish());
  EXPECT_EQ(trace.text, "");
}

}  // namespace
