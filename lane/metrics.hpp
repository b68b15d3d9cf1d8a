#pragma once
// Queue metrics: the MetricsBackend interface and LocalMetrics, which keeps
// counters, gauges and histograms (every value, for exact percentiles) in
// memory. Each map has its own reader-writer lock; reset and snapshot take
// them in the order counters, gauges, histograms.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace zuv_lane {

struct HistogramStats {
  std::uint64_t count = 0;
  double sum = 0;
  double min = 1.7976931348623157e308;
  double max = -1.7976931348623157e308;
  double mean = 0;
  double p50 = 0, p90 = 0, p95 = 0, p99 = 0;
  bool operator==(const HistogramStats&) const = default;
};

struct MetricsSnapshot {
  std::map<std::string, std::uint64_t> counters;
  std::map<std::string, double> gauges;
  std::map<std::string, HistogramStats> histograms;
};

class MetricsBackend {
 public:
  virtual ~MetricsBackend() = default;
  virtual void increment_counter(const std::string& name, std::uint64_t amount) = 0;
  virtual void set_gauge(const std::string& name, double value) = 0;
  virtual void record_histogram(const std::string& name, double value) = 0;
  virtual std::optional<std::uint64_t> get_counter(const std::string& name) = 0;
  virtual std::optional<double> get_gauge(const std::string& name) = 0;
  virtual std::optional<HistogramStats> get_histogram_stats(const std::string& name) = 0;
  virtual void reset() = 0;
  virtual MetricsSnapshot snapshot() = 0;
};

class LocalMetrics : public MetricsBackend {
 public:
  void increment_counter(const std::string& name, std::uint64_t amount) override;
  void set_gauge(const std::string& name, double value) override;
  // Percentiles are recomputed over every value at each recording.
  void record_histogram(const std::string& name, double value) override;
  std::optional<std::uint64_t> get_counter(const std::string& name) override;
  std::optional<double> get_gauge(const std::string& name) override;
  std::optional<HistogramStats> get_histogram_stats(const std::string& name) override;
  void reset() override;
  MetricsSnapshot snapshot() override;

 private:
  struct Histogram {
    std::vector<double> values;
    HistogramStats stats;
  };
  std::shared_mutex counters_mu_;
  std::map<std::string, std::uint64_t> counters_;
  std::shared_mutex gauges_mu_;
  std::map<std::string, double> gauges_;
  std::shared_mutex histograms_mu_;
  std::map<std::string, Histogram> histograms_;
};

// A queue's metrics: one shared backend.
class QueueMetrics {
 public:
  explicit QueueMetrics(std::shared_ptr<MetricsBackend> backend) : backend_(std::move(backend)) {}
  static QueueMetrics local() { return QueueMetrics(std::make_shared<LocalMetrics>()); }

  MetricsSnapshot snapshot() const { return backend_->snapshot(); }
  const std::shared_ptr<MetricsBackend>& backend() const { return backend_; }

 private:
  std::shared_ptr<MetricsBackend> backend_;
};

}  // namespace zuv_lane
