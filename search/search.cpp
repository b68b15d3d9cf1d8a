/*
 * Runs one query on several engines at once and merges what they return. Search::search picks the
 * engines, starts a run_bounded for each, waits for them all, records the outcomes in the health
 * monitor and passes the hit lists to the aggregator. Each run_bounded detaches a run_engine and
 * waits for its Outcome over a one-shot channel. The engine list and the weights have no lock, so
 * add_engine must not run alongside a search; the health record is guarded by health_mu_.
 */
#include "search/search.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace zuv_search {

namespace log = zuv::platform::log;
using zuv::platform::CancellationToken;

namespace {

std::string merge_key(std::string_view url) {
  while (url.substr(0, 8) == "https://") url.remove_prefix(8);
  while (url.substr(0, 7) == "http://") url.remove_prefix(7);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return zuv::platform::to_lower(url);
}

// What one engine's run produced: the hits count when ok is true, the message when it is false.
struct Outcome {
  std::string engine;
  bool ok = false;
  std::vector<SearchResult> hits;
  std::string message;
};

// The engine's search, its outcome handed to `out`. It runs on a worker, so
// that one abandoned at its time limit ends there, whatever loop the search
// itself runs on (a block_on's runs only while it waits).
zuv::platform::Async<void> run_engine(std::shared_ptr<const Engine> engine, std::shared_ptr<const SearchQuery> query,
                                      CancellationToken cancel, zuv::platform::OneshotSender<Outcome> out) {
  Outcome o;
  o.engine = engine->name();
  // A standard exception becomes a failed Outcome carrying its text, so one failing engine does
  // not end the whole search.
  try {
    o.hits = co_await engine->search(*query, cancel);
    o.ok = true;
  } catch (const std::exception& e) {
    o.message = e.what();
  }
  out.send(std::move(o));
}

// One engine's outcome by its time limit: past it the download is cancelled
// and the engine counts as timed out.
zuv::platform::Async<Outcome> run_bounded(std::shared_ptr<const Engine> engine,
                                          std::shared_ptr<const SearchQuery> query) {
  zuv::platform::Deadline deadline;
  std::uint64_t limit = engine->config().timeout;
  auto now = zuv::platform::Clock::now();
  // A limit too large to add to the clock means no limit.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(zuv::platform::Clock::time_point::max() - now);
  if (limit < static_cast<std::uint64_t>(room.count()))
    deadline = now + std::chrono::seconds(static_cast<std::int64_t>(limit));
  CancellationToken cancel;
  auto [tx, rx] = zuv::platform::oneshot<Outcome>();
  // Detached, since the run may outlast this coroutine; its own shared pointers keep the engine
  // and the query alive until it ends.
  zuv::platform::spawn(run_engine(engine, std::move(query), cancel, std::move(tx))).detach();
  auto got = co_await zuv::platform::recv_async(rx, deadline);
  // Nothing arrived by the deadline. An outcome the run sends later is not read.
  if (!got) {
    cancel.cancel();
    log::warn(kLogTarget, fmt::format("Engine {} timed out", engine->name()));
    co_return Outcome{engine->name(), false, {}, "timed out"};
  }
  if (got->ok) log::debug(kLogTarget, fmt::format("Engine {} returned {} results", got->engine, got->hits.size()));
  else log::warn(kLogTarget, fmt::format("Engine {} failed: {}", got->engine, got->message));
  co_return std::move(*got.value);
}

}  // namespace

SearchResults Aggregator::aggregate(std::vector<std::pair<std::string, std::vector<SearchResult>>> lists) const {
  std::vector<SearchResult> merged;
  std::unordered_map<std::string, std::size_t> index;
  for (auto& [engine, hits] : lists) {
    for (std::size_t i = 0; i < hits.size(); ++i) {
      auto rank = static_cast<std::uint32_t>(i + 1);
      SearchResult& hit = hits[i];
      // Offers the slot the hit would take at the end of merged. If the key is already known
      // nothing is inserted, and the iterator leads to the earlier slot.
      auto [it, fresh] = index.try_emplace(merge_key(hit.url), merged.size());
      if (fresh) {
        hit.engines.insert(engine);
        hit.positions.push_back(rank);
        merged.push_back(std::move(hit));
        continue;
      }
      // A repeat keeps the first hit's URL. Title and content are compared separately by byte
      // length, so they may come from different engines; on a tie the earlier one stays.
      SearchResult& kept = merged[it->second];
      kept.engines.insert(engine);
      kept.positions.push_back(rank);
      if (hit.title.size() > kept.title.size()) kept.title = std::move(hit.title);
      if (hit.content.size() > kept.content.size()) kept.content = std::move(hit.content);
    }
  }
  for (auto& r : merged) {
    double w = 1.0;
    for (const auto& name : r.engines) {
      auto it = weights.find(name);
      w *= it == weights.end() ? 1.0 : it->second;
    }
    // With two engines weighted 1.0 and 1.2 that rank a hit 1 and 2, w is 1.2, c is 2.4 and the
    // score is 2.4 + 1.2 = 3.6.
    double c = w * static_cast<double>(r.engines.size());
    r.score = 0.0;
    for (auto p : r.positions) r.score += c / static_cast<double>(p);
  }
  // Stable, so hits with equal scores keep the order in which they were first seen.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  SearchResults out;
  out.count = merged.size();
  out.results = std::move(merged);
  return out;
}

// A suspension that has run out stays stored but no longer counts; an engine without a record is
// not suspended.
bool HealthMonitor::is_suspended(const std::string& name) const {
  auto it = health_.find(name);
  if (it == health_.end() || !it->second.suspended_until) return false;
  return std::chrono::steady_clock::now() < *it->second.suspended_until;
}

// The count survives the end of a suspension: with max_failures at 3, a fourth failure in a row
// suspends the engine again at once.
void HealthMonitor::record_failure(const std::string& name) {
  EngineHealth& h = health_[name];
  ++h.consecutive_failures;
  if (h.consecutive_failures >= max_failures) h.suspended_until = std::chrono::steady_clock::now() + suspend_duration;
}

void HealthMonitor::record_success(const std::string& name) {
  EngineHealth& h = health_[name];
  h.consecutive_failures = 0;
  h.suspended_until.reset();
}

// The pointer leads into the map, so a caller of with_health should use it only inside the
// callback, while the lock is held.
const EngineHealth* HealthMonitor::entry(const std::string& name) const {
  auto it = health_.find(name);
  return it == health_.end() ? nullptr : &it->second;
}

void Search::add_engine(std::shared_ptr<const Engine> engine) {
  // Read before the pointer is moved. A second engine of the same name replaces the weight, and
  // the two share one health record.
  aggregator_.weights[engine->name()] = engine->weight();
  engines_.push_back(std::move(engine));
}

std::vector<std::shared_ptr<const Engine>> Search::select_engines(const SearchQuery& query) const {
  std::vector<std::shared_ptr<const Engine>> out;
  std::lock_guard lk(health_mu_);
  for (const auto& e : engines_) {
    if (!e->is_enabled()) continue;
    if (health_.is_suspended(e->name())) {
      log::debug(kLogTarget, fmt::format("Engine {} is suspended, skipping", e->name()));
      continue;
    }
    bool wanted = false;
    // Engines named in the query replace the category test entirely. They are matched by shortcut,
    // such as "wiki", not by display name.
    if (!query.engines.empty()) {
      wanted = std::find(query.engines.begin(), query.engines.end(), e->shortcut()) != query.engines.end();
    } else {
      const auto& cats = e->config().categories;
      for (auto c : query.categories)
        if (std::find(cats.begin(), cats.end(), c) != cats.end()) wanted = true;
    }
    if (wanted) out.push_back(e);
  }
  return out;
}

zuv::platform::Async<SearchResults> Search::search(SearchQuery query) {
  if (engines_.empty()) throw SearchError::no_engines();
  if (zuv::platform::trim(query.query).empty()) throw SearchError::invalid_query("Query cannot be empty");
  auto start = std::chrono::steady_clock::now();
  // Shared, because an engine abandoned at its limit may still read the query after this search
  // has returned.
  auto shared = std::make_shared<const SearchQuery>(std::move(query));
  auto selected = select_engines(*shared);
  log::debug(kLogTarget, fmt::format("Searching {} engines", selected.size()));

  std::vector<zuv::platform::Async<Outcome>> runs;
  runs.reserve(selected.size());
  for (auto& e : selected) runs.push_back(run_bounded(std::move(e), shared));
  auto settled = co_await zuv::platform::when_all(std::move(runs));

  std::vector<std::pair<std::string, std::vector<SearchResult>>> successes;
  std::vector<std::pair<std::string, std::string>> failures;
  for (auto& one : settled) {
    // Engine failures arrive as Outcomes, so an error here comes from the bounding code itself and
    // ends the search.
    if (one.error) std::rethrow_exception(one.error);
    Outcome& o = *one.value;
    if (o.ok) successes.emplace_back(std::move(o.engine), std::move(o.hits));
    else failures.emplace_back(std::move(o.engine), std::move(o.message));
  }
  {
    // Taken only after the await has finished, and released before the merge.
    std::lock_guard lk(health_mu_);
    for (const auto& s : successes) health_.record_success(s.first);
    for (const auto& f : failures) health_.record_failure(f.first);
  }
  // Must follow the health update, which still reads the engine names moved away here.
  SearchResults out = aggregator_.aggregate(std::move(successes));
  out.errors = std::move(failures);
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  co_return out;
}

}  // namespace zuv_search
