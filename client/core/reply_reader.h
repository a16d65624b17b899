// Reading the record replies of /api/data, /api/power and /api/logs as a stream of parse events,
// so that a week of records costs no tree of nodes: the root object's "meta" gives the reply's
// time, each object in its "data" array is one record. The exports and the History view read
// their replies through it, and both judge measurements by TervolanReadingFilter.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

// A JSON scalar as the readers take it: integers (and booleans) as integers, numbers as floating
// point, text as text.
struct TervolanReplyScalar {
  std::optional<gint64> integer;
  std::optional<double> number;
  const std::string* text = nullptr;
};

// What a reply's reader is told, in reply order.
class TervolanReplySink {
 public:
  virtual ~TervolanReplySink() = default;
  // "meta" began (its time is 0 until a "timestamp" member says otherwise), or its "timestamp".
  virtual void meta_timestamp(gint64 time) = 0;
  // A scalar member of the record being read.
  virtual void field(const std::string& key, const TervolanReplyScalar& value) = 0;
  // The record being read is complete.
  virtual void end_record() = 0;
};

// Reads `body` into `sink`; other members, nested values, elements that are not objects and a
// root that is not an object are skipped. False with the parser's message in `error` when the
// body is not JSON.
bool tervolan_reply_read(std::string_view body, TervolanReplySink& sink, std::string* error);

// The same reading for a reply that arrives in pieces (an export written as it comes): each
// piece is parsed as soon as it is fed, so no more than one piece and the parser's state is held.
// The parser runs on a thread of its own, but strictly in turn with the feeder: feed() returns
// only once the piece is used up, so the sink is only ever called while the feeder waits, and
// needs no locking of its own.
class TervolanReplyStream {
 public:
  explicit TervolanReplyStream(TervolanReplySink& sink);
  // Stops an unfinished parse (as if the reply had been cut off) and waits for it.
  ~TervolanReplyStream();
  TervolanReplyStream(const TervolanReplyStream&) = delete;
  TervolanReplyStream& operator=(const TervolanReplyStream&) = delete;

  // Parses the next piece of the reply; false once the reply is known not to be JSON (error()
  // says why) and for every piece after that.
  bool feed(std::string_view piece);
  // The reply has ended; true when it was whole JSON, else error() says why.
  bool finish();
  const std::string& error() const;

 private:
  class Shared;
  Shared* shared_;  // owned; outlives the parser thread
};

// The plausibility rule for measurements, one for the exports and the History so that a file and
// the plot of the same reply hold the same readings: a humidity a little above 100 % is taken as
// 100, one below 0 or from 110 % on is implausible, and so is a jump of any quantity by more than
// the mean of its own and the previous reading's magnitudes. The first reading has no previous one;
// the previous values move on with every reading, kept or not.
class TervolanReadingFilter {
 public:
  // Judges one reading (temperature, pressure in Pa, humidity, which may be clamped).
  bool plausible(double temperature, double pressure, double& humidity);

 private:
  std::optional<double> previous_t_, previous_p_, previous_h_;
};
