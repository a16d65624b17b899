#include "client/core/reply_reader.h"

#include <cmath>
#include <nlohmann/json.hpp>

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
