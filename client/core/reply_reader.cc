#include "client/core/reply_reader.h"

#include <cmath>
#include <condition_variable>
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <streambuf>
#include <thread>

#include "client/core/export.h"

namespace {

using Json = nlohmann::json;

class SaxReader : public nlohmann::json_sax<Json> {
 public:
  explicit SaxReader(TervolanReplySink& sink) : sink_(sink) {}

  const std::string& error() const { return error_; }

  bool null() override { return true; }
  bool boolean(bool value) override { return scalar({value ? 1 : 0, std::nullopt, nullptr}); }
  bool number_integer(number_integer_t value) override {
    return scalar({value, static_cast<double>(value), nullptr});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar({static_cast<gint64>(value), static_cast<double>(value), nullptr});
  }
  bool number_float(number_float_t value, const string_t&) override {
    std::optional<gint64> integer;
    if (std::isfinite(value) && std::fabs(value) < 9.2e18) integer = static_cast<gint64>(value);
    return scalar({integer, value, nullptr});
  }
  bool string(string_t& value) override { return scalar({std::nullopt, std::nullopt, &value}); }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) root_object_ = true;
    if (depth_ == 2 && root_object_ && keys_[1] == "meta") {
      in_meta_ = true;
      sink_.meta_timestamp(0);
    }
    if (depth_ == 3 && in_data_) in_record_ = true;
    return true;
  }
  bool end_object() override {
    if (depth_ == 2) in_meta_ = false;
    if (depth_ == 3 && in_record_) {
      sink_.end_record();
      in_record_ = false;
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 2 && root_object_ && keys_[1] == "data") in_data_ = true;
    return true;
  }
  bool end_array() override {
    if (depth_ == 2) in_data_ = false;
    --depth_;
    return true;
  }
  bool key(string_t& value) override {
    if (depth_ < kKeyDepths) keys_[depth_] = value;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  static constexpr int kKeyDepths = 4;

  bool scalar(const TervolanReplyScalar& value) {
    if (depth_ == 2 && in_meta_ && keys_[2] == "timestamp") {
      // A member that is not a number reads as 0, as a missing one does.
      sink_.meta_timestamp(value.integer.value_or(0));
    } else if (depth_ == 3 && in_record_) {
      sink_.field(keys_[3], value);
    }
    return true;
  }

  TervolanReplySink& sink_;
  int depth_ = 0;
  std::string keys_[kKeyDepths];  // the current member name at each depth
  bool root_object_ = false;
  bool in_meta_ = false;
  bool in_data_ = false;
  bool in_record_ = false;
  std::string error_;
};

}  // namespace

bool tervolan_reply_read(std::string_view body, TervolanReplySink& sink, std::string* error) {
  SaxReader reader(sink);
  if (Json::sax_parse(body.begin(), body.end(), &reader)) return true;
  if (error) *error = reader.error();
  return false;
}

// The feeder's pieces as the parser's input: the parser reads a piece in place, and asking for
// more (underflow) hands the turn back to the feeder.
class TervolanReplyStream::Shared : public std::streambuf {
 public:
  explicit Shared(TervolanReplySink& sink) : reader(sink), input(this) {}

  // The parser's thread: the whole parse, then the outcome.
  void run() {
    bool parsed = Json::sax_parse(input, &reader);
    std::lock_guard<std::mutex> lock(mutex);
    ok = parsed;
    done = true;
    changed.notify_all();
  }

  SaxReader reader;
  std::istream input;
  std::mutex mutex;
  std::condition_variable changed;
  std::string_view piece;  // the piece the parser may read
  bool reading = false;    // the get area holds `piece`
  bool wanted = false;     // the parser has used up its piece and waits for the next
  bool ended = false;      // no piece will come any more
  bool done = false;       // the parser has returned
  bool ok = false;         // ... with the whole reply parsed
  std::thread thread;

 protected:
  int_type underflow() override {
    std::unique_lock<std::mutex> lock(mutex);
    if (reading) {
      // The piece in the get area is used up (the first call finds none there yet).
      reading = false;
      piece = {};
      wanted = true;
      changed.notify_all();
    }
    changed.wait(lock, [this] { return !piece.empty() || ended; });
    if (piece.empty()) return traits_type::eof();
    reading = true;
    wanted = false;
    char* begin = const_cast<char*>(piece.data());
    setg(begin, begin, begin + piece.size());
    return traits_type::to_int_type(*begin);
  }
};

TervolanReplyStream::TervolanReplyStream(TervolanReplySink& sink) : shared_(new Shared(sink)) {
  shared_->thread = std::thread([shared = shared_] { shared->run(); });
}

TervolanReplyStream::~TervolanReplyStream() {
  if (shared_->thread.joinable()) {
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->ended = true;
      shared_->changed.notify_all();
    }
    shared_->thread.join();
  }
  delete shared_;
}

bool TervolanReplyStream::feed(std::string_view piece) {
  std::unique_lock<std::mutex> lock(shared_->mutex);
  if (shared_->done || shared_->ended) return false;
  if (piece.empty()) return true;
  shared_->piece = piece;
  shared_->wanted = false;
  shared_->changed.notify_all();
  // The piece belongs to the caller: the turn comes back only once the parser is done with it.
  shared_->changed.wait(lock, [this] { return shared_->wanted || shared_->done; });
  // A parser that returned before the end of the reply found it is not JSON.
  return !shared_->done;
}

bool TervolanReplyStream::finish() {
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->ended = true;
    shared_->changed.notify_all();
    shared_->changed.wait(lock, [this] { return shared_->done; });
  }
  if (shared_->thread.joinable()) shared_->thread.join();
  return shared_->ok;
}

const std::string& TervolanReplyStream::error() const {
  return shared_->reader.error();
}

bool TervolanReadingFilter::plausible(double temperature, double pressure, double& humidity) {
  bool plausible = true;
  if (humidity > 100 && humidity < 110)
    humidity = 100;
  else if (humidity > 100 || humidity < 0)
    plausible = false;
  plausible = plausible && !tervolan_is_outlier(previous_t_, temperature) &&
              !tervolan_is_outlier(previous_p_, pressure) &&
              !tervolan_is_outlier(previous_h_, humidity);
  previous_t_ = temperature;
  previous_p_ = pressure;
  previous_h_ = humidity;
  return plausible;
}
