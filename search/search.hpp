#pragma once
// Search: the metasearch driver. It selects the engines that may answer a
// query, runs them concurrently each under its own time limit, keeps a
// per-engine health record that suspends an engine after repeated failures,
// and merges the hit lists into one ranked answer (Aggregator).
//
// Logs under "zuv_search::search". Each engine runs as a coroutine on the
// runtime's workers, all at once, and the search awaits each until its time
// limit: nothing holds a thread while the pages download. An engine abandoned
// at its limit has its download cancelled and ends beside the search.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/engine.hpp"

namespace zuv_search {

inline constexpr const char* kLogTarget = "zuv_search::search";

class Aggregator {
 public:
  std::map<std::string, double> weights;  // by engine name

  // Merges (engine name, hits in rank order) lists: hits are keyed by their
  // URL without leading "https://"/"http://" and trailing "/", lower-cased;
  // score = product of engine weights x number of engines x sum of 1/rank.
  // Best first; errors empty, elapsed_ms 0.
  SearchResults aggregate(std::vector<std::pair<std::string, std::vector<SearchResult>>> lists) const;
};

struct EngineHealth {
  std::optional<std::chrono::steady_clock::time_point> suspended_until;
  std::uint32_t consecutive_failures = 0;
};

class HealthMonitor {
 public:
  std::chrono::steady_clock::duration suspend_duration = std::chrono::seconds(60);
  std::uint32_t max_failures = 3;

  bool is_suspended(const std::string& name) const;
  // The max_failures-th failure in a row (and each one after it) suspends the
  // engine for suspend_duration; a success clears the count and suspension.
  void record_failure(const std::string& name);
  void record_success(const std::string& name);
  const EngineHealth* entry(const std::string& name) const;

 private:
  std::map<std::string, EngineHealth> health_;
};

class Search {
 public:
  Search() = default;

  // Records the engine's weight under its name and appends it.
  void add_engine(std::shared_ptr<const Engine> engine);
  // The engines that may answer `query`, in the order they were added.
  std::vector<std::shared_ptr<const Engine>> select_engines(const SearchQuery& query) const;
  // Ends once every selected engine has answered, failed or timed out. The
  // await throws SearchError NoEngines (no engines at all) or InvalidQuery
  // (blank query text); engine failures become entries of `errors`. The
  // search must outlive the await.
  zuv::platform::Async<SearchResults> search(SearchQuery query);

  // Stored for callers; the run bounds engines by their own time limits.
  std::chrono::seconds timeout = std::chrono::seconds(5);

  const std::vector<std::shared_ptr<const Engine>>& engines() const { return engines_; }
  const Aggregator& aggregator() const { return aggregator_; }
  // Runs f on the health record with its lock held.
  template <class F>
  auto with_health(F&& f) {
    std::lock_guard lk(health_mu_);
    return f(health_);
  }

 private:
  std::vector<std::shared_ptr<const Engine>> engines_;
  Aggregator aggregator_;
  mutable std::mutex health_mu_;
  HealthMonitor health_;
};

}  // namespace zuv_search
