/*
 * Stores and reads named metrics in three separately locked maps: an update takes its map's lock
 * exclusively, a lookup shares it. Recording into a histogram does the heavy work of refreshing
 * the summary, so a lookup merely copies a finished one. An update creates an unknown name, while
 * a lookup of one gives nullopt.
 */
#include "lane/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zuv_lane {

void LocalMetrics::increment_counter(const std::string& name, std::uint64_t amount) {
  std::unique_lock lk(counters_mu_);
  // A new name starts from 0; the unsigned sum wraps round on overflow.
  counters_[name] += amount;
}

void LocalMetrics::set_gauge(const std::string& name, double value) {
  std::unique_lock lk(gauges_mu_);
  gauges_[name] = value;
}

void LocalMetrics::record_histogram(const std::string& name, double value) {
  std::unique_lock lk(histograms_mu_);
  Histogram& h = histograms_[name];
  HistogramStats& s = h.stats;
  h.values.push_back(value);
  s.count += 1;
  s.sum += value;
  // min starts at the largest double and max at the lowest, so the first ordinary value replaces
  // both. NaN fails both comparisons and leaves them alone, though it does turn sum and mean into
  // NaN.
  if (std::isnan(s.min) || value < s.min) s.min = value;
  if (std::isnan(s.max) || value > s.max) s.max = value;
  s.mean = s.sum / static_cast<double>(s.count);
  std::vector<double> sorted = h.values;
  // NaN sorts last, which keeps the ordering strict.
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
  });
  const std::size_t n = sorted.size();
  auto at = [&](double p) {
    // Rounds down to an index: with 10 values p50 reads index 5, the sixth smallest, and p99 cuts
    // 9.9 to 9.
    auto i = static_cast<std::size_t>(p * static_cast<double>(n));
    return sorted[std::min(i, n - 1)];
  };
  s.p50 = at(0.5);
  s.p90 = at(0.9);
  s.p95 = at(0.95);
  s.p99 = at(0.99);
}

std::optional<std::uint64_t> LocalMetrics::get_counter(const std::string& name) {
  std::shared_lock lk(counters_mu_);
  auto it = counters_.find(name);
  if (it == counters_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> LocalMetrics::get_gauge(const std::string& name) {
  std::shared_lock lk(gauges_mu_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) return std::nullopt;
  return it->second;
}

std::optional<HistogramStats> LocalMetrics::get_histogram_stats(const std::string& name) {
  std::shared_lock lk(histograms_mu_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) return std::nullopt;
  return it->second.stats;
}

void LocalMetrics::reset() {
  std::unique_lock c(counters_mu_);
  std::unique_lock g(gauges_mu_);
  std::unique_lock h(histograms_mu_);
  counters_.clear();
  gauges_.clear();
  histograms_.clear();
}

MetricsSnapshot LocalMetrics::snapshot() {
  // All three locks are held together, so the copy shows a single moment.
  std::shared_lock c(counters_mu_);
  std::shared_lock g(gauges_mu_);
  std::shared_lock h(histograms_mu_);
  MetricsSnapshot out{counters_, gauges_, {}};
  for (const auto& [name, hist] : histograms_) out.histograms.emplace(name, hist.stats);
  return out;
}

}  // namespace zuv_lane
