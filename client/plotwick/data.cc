/*
 * Stores growable lists of doubles and finds them by name in a dataset. Dataset writes look the
 * column up first and then change that shared object, so everyone holding the column sees the new
 * values. A missing name is an ordinary false result, whereas an index outside a column counts as
 * a caller error: it logs a critical and leaves the values alone.
 */
#include "client/plotwick/data.h"

#include <glib.h>

double PlotwickDataColumn::get(std::size_t i) const {
  g_return_val_if_fail(i < values_.size(), 0.0);
  return values_[i];
}

void PlotwickDataColumn::set(std::size_t i, double v) {
  g_return_if_fail(i < values_.size());
  values_[i] = v;
}

bool PlotwickDataColumn::remove_at(std::size_t i) {
  g_return_val_if_fail(i < values_.size(), false);
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

void PlotwickDataColumn::request_size(std::size_t n) {
  // The size check is what keeps this from shrinking, since resize alone would drop the values
  // beyond `n`.
  if (values_.size() < n) values_.resize(n, 0.0);
}

void PlotwickDataColumn::set_all(double v) {
  for (double& x : values_) x = v;
}

void PlotwickDataColumn::scale(double k) {
  for (double& x : values_) x *= k;
}

void PlotwickDataColumn::shift(double d) {
  for (double& x : values_) x += d;
}

bool PlotwickDataColumn::get_minmax(double& min, double& max) const {
  if (values_.empty()) {
    min = max = 0;
    return false;
  }
  // Starting from the first value rather than 0 keeps an all-negative column right: -5, -2 gives
  // -5 and -2, not a maximum of 0.
  min = max = values_[0];
  for (double v : values_) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  return true;
}

std::shared_ptr<PlotwickDataColumn> plotwick_data_column_new() {
  return std::make_shared<PlotwickDataColumn>();
}

std::shared_ptr<PlotwickDataColumn> PlotwickDataset::add_column(const std::string& cname) {
  auto column = plotwick_data_column_new();
  // Only the map's pointer is swapped, so holders of a replaced column keep it with its values,
  // detached from the dataset.
  columns_.insert_or_assign(cname, column);
  return column;
}

std::shared_ptr<PlotwickDataColumn> PlotwickDataset::get_column(const std::string& cname) const {
  auto it = columns_.find(cname);
  return it == columns_.end() ? nullptr : it->second;
}

std::shared_ptr<PlotwickDataColumn> PlotwickDataset::get_or_add_column(const std::string& cname) {
  auto column = get_column(cname);
  return column ? column : add_column(cname);
}

bool PlotwickDataset::add_value(const std::string& cname, double v) {
  auto column = get_column(cname);
  if (!column) return false;
  column->append(v);
  return true;
}

bool PlotwickDataset::add_array(const std::string& cname, std::span<const double> values) {
  auto column = get_column(cname);
  if (!column) return false;
  // `values` may be the column's own storage, which appending reallocates.
  std::vector<double> copy(values.begin(), values.end());
  for (double v : copy) column->append(v);
  return true;
}

bool PlotwickDataset::set_array(const std::string& cname, std::span<const double> values) {
  auto column = get_column(cname);
  if (!column) return false;
  // `values` may be the column's own storage, which clearing invalidates.
  std::vector<double> copy(values.begin(), values.end());
  // Refilling the same object, instead of storing a new column, keeps existing holders connected.
  column->clear();
  for (double v : copy) column->append(v);
  return true;
}

std::shared_ptr<PlotwickDataset> plotwick_dataset_new(const char* name) {
  return std::make_shared<PlotwickDataset>(name);
}
