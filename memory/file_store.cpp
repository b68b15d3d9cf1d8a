/*
 * Keeps each memory item in its own JSON file and answers queries from an in-memory index of the
 * searchable fields. A change takes write_mu_, writes or removes item files first, then updates
 * the index under its own lock, and last rewrites index.json. A query picks ids under the index
 * lock, releases it and then loads those items from disk, so an item deleted in between is just
 * missing from the result. An index.json that does not parse is rebuilt from the item files while
 * the store opens.
 */
#include "memory/file_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "memory/memory_json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace zuv_memory {

using zuv::Error;
namespace log = zuv::platform::log;

namespace {

constexpr std::string_view kLogTarget = "zuv_memory::file_store";

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error::os(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt the read before any data arrives; that is not a failure, so the
      // read is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      throw Error::os(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The message of a failed replacement: `write_message` for every step but
// the rename, which gets `rename_message`.
// "{message}: {the system's reason}", the reason also as the cause.
Error write_error(const zuv::platform::AtomicWriteFailure& f, std::string write_message, std::string rename_message) {
  using Step = zuv::platform::AtomicWriteFailure::Step;
  Error reason = Error::os(f.error);
  std::string message = f.step == Step::Rename ? std::move(rename_message) : std::move(write_message);
  return Error(fmt::format("{}: {}", message, reason.message()), std::move(reason));
}

std::string index_row_json(const IndexEntry& e) { return zuv::json::to_string(e); }

// Sort keys for a stable "highest first" ranking: NaN ranks below every number.
float rank_key(float v) { return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v; }

// Positions of the first `limit` elements when ranking by key, highest first,
// earlier position first among equals (a stable sort's order).
template <class Key>
std::vector<std::size_t> top_positions(std::vector<std::pair<Key, std::size_t>>& keyed, std::size_t limit) {
  // The position breaks ties because partial_sort is not stable: keys 0.5, 0.9, 0.5 with limit 2
  // give positions 1, 0. Keys must not be NaN, which would compare unequal yet greater on neither
  // side and break the ordering; callers map it through rank_key or filter it out.
  auto cmp = [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  };
  const std::size_t n = std::min(limit, keyed.size());
  std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(n), keyed.end(), cmp);
  std::vector<std::size_t> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(keyed[i].second);
  return out;
}

void sort_items_by_relevance(std::vector<MemoryItem>& items) {
  // One instant for the whole sort, so that items are not scored against slightly different ages.
  const auto now = zuv::platform::now_utc();
  std::vector<std::pair<float, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    keyed.emplace_back(rank_key(items[i].relevance_score_at(now)), i);
  }
  auto order = top_positions(keyed, keyed.size());
  std::vector<MemoryItem> sorted;
  sorted.reserve(items.size());
  for (auto i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// Scores the entries that pred accepts from index fields alone, without touching the disk. The
// caller holds the index lock during the call; the result is copied ids, so it stays valid after
// the lock is released.
template <class Pred>
std::vector<std::string> top_ids_by_relevance(const std::vector<IndexEntry>& index, std::size_t limit,
                                              zuv_memory::Timestamp now, Pred pred) {
  std::vector<std::pair<float, std::size_t>> keyed;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (pred(index[i])) keyed.emplace_back(rank_key(relevance_score(index[i].timestamp, index[i].importance, now)), i);
  }
  std::vector<std::string> ids;
  for (auto i : top_positions(keyed, limit)) ids.push_back(index[i].id);
  return ids;
}

}  // namespace

// Defined only here, so other code cannot make one. That keeps open() the way to build a store,
// although make_shared needs the constructor to be public.
struct FileMemoryStore::Private {};

FileMemoryStore::FileMemoryStore(Private, fs::path items_dir, fs::path index_path)
    : items_dir_(std::move(items_dir)), index_path_(std::move(index_path)) {}

std::shared_ptr<FileMemoryStore> FileMemoryStore::open(const fs::path& dir) {
  // Checked before the path is used, since system calls take a path only up to its first NUL and
  // would act on a different directory.
  if (auto refusal = zuv::platform::nul_refusal("memory directory", dir.native())) throw Error(*refusal);
  auto store = std::make_shared<FileMemoryStore>(Private{}, dir / "items", dir / "index.json");
  std::error_code ec;
  fs::create_directories(store->items_dir_, ec);
  if (ec) {
    throw Error(fmt::format("Failed to create memory directory: {}", store->items_dir_.string()), Error::os(ec));
  }
  // Writes that a crash cut short left their temporary files behind.
  zuv::platform::remove_orphaned_temp_files(dir);
  zuv::platform::remove_orphaned_temp_files(store->items_dir_);
  store->load_index();
  return store;
}

// A new directory has no index.json, and the index then stays empty. A file that cannot be read
// makes open() fail, while one that reads but does not parse leads to a rebuild, because only then
// are the contents known to be damaged.
void FileMemoryStore::load_index() {
  std::error_code ec;
  if (!fs::exists(index_path_, ec)) return;
  std::string text;
  try {
    text = read_file(index_path_);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to read memory index: {}", index_path_.string()), e);
  }
  try {
    // Parsed in full before the index is locked or changed.
    auto entries = index_from_json(text);
    auto idx = write_or_recover(index_);
    idx->rows.clear();
    for (const auto& e : entries) idx->rows.push_back(index_row_json(e));
    idx->entries = std::move(entries);
  } catch (const Error& e) {
    // Leaving the try block has already released the index lock, which rebuild_index() takes
    // again.
    rebuild_index(e.message());
  }
}

// The index is only a cache of the item files, so a damaged one is set aside
// and derived again rather than dropped with the memories it listed.
void FileMemoryStore::rebuild_index(const std::string& reason) {
  // Needed for save_index() at the end. The mutex is not recursive, so load_index() must be called
  // without it.
  std::lock_guard wl(write_mu_);
  const fs::path backup = index_path_.string() + ".bak";
  std::error_code ec;
  // The damaged file is moved away first, and a failure stops here, so that save_index() cannot
  // replace the only copy of it.
  fs::rename(index_path_, backup, ec);
  if (ec) throw Error(fmt::format("Failed to back up memory index: {}", index_path_.string()), Error::os(ec));

  std::vector<fs::path> files;
  for (fs::directory_iterator it(items_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  if (ec) throw Error(fmt::format("Failed to read memory directory: {}", items_dir_.string()), Error::os(ec));
  // Directory order is unspecified. Sorting by name here, with the stable sort by timestamp below,
  // gives items of equal time the same order in each rebuild.
  std::sort(files.begin(), files.end());

  std::vector<IndexEntry> entries;
  std::size_t skipped = 0;
  for (const auto& f : files) {
    try {
      MemoryItem item = item_from_json(read_file(f));
      // The file name is what retrieve() finds the item by.
      item.id = f.stem().string();
      entries.push_back(IndexEntry::from_item(item));
    } catch (const Error& e) {
      ++skipped;
      log::warn(kLogTarget, "Unreadable memory item left out of the rebuilt index",
                {{"path", f.string()}, {"error", e.message()}});
    }
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IndexEntry& a, const IndexEntry& b) { return a.timestamp < b.timestamp; });
  const auto rebuilt = entries.size();
  {
    auto idx = write_or_recover(index_);
    idx->rows.clear();
    for (const auto& e : entries) idx->rows.push_back(index_row_json(e));
    idx->entries = std::move(entries);
  }
  log::warn(kLogTarget, "Memory index did not parse; kept it as index.json.bak and rebuilt it from the item files",
            {{"path", index_path_.string()},
             {"error", reason},
             {"items", static_cast<std::uint64_t>(rebuilt)},
             {"skipped", static_cast<std::uint64_t>(skipped)}});
  save_index();
}

std::string FileMemoryStore::safe_id(std::string_view id) { return zuv::platform::file_safe_id(id); }

// Goes through safe_id, so a raw id and the id kept in the index lead to the same file: "a/b" and
// "a_b" both give a_b.json.
fs::path FileMemoryStore::item_path(std::string_view id) const { return items_dir_ / (safe_id(id) + ".json"); }

void FileMemoryStore::save_item(const MemoryItem& item) {
  std::string text;
  try {
    text = item_to_pretty_json(item);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Failed to serialize memory item: {}", item.id), e);
  }
  zuv::platform::remove_orphaned_temp_files(items_dir_);
  if (auto failure = zuv::platform::write_file_atomically(item_path(item.id), text)) {
    throw write_error(*failure, fmt::format("Failed to write memory item: {}", item.id),
                      fmt::format("Failed to rename memory item: {}", item.id));
  }
}

// Joins the kept rows into one JSON array. The index lock covers only the joining, so queries can
// go on during the slower disk write; write_mu_, held by the caller, keeps the writes in order.
void FileMemoryStore::save_index() {
  std::string text;
  try {
    auto idx = read_or_recover(index_);
    // Two brackets, plus each row with a comma. Rows of 10 and 20 bytes reserve 2 + 11 + 21 = 34,
    // one more than the 33 used, as the first row has no comma.
    std::size_t size = 2;
    for (const auto& r : idx->rows) size += r.size() + 1;
    text.reserve(size);
    text += '[';
    for (std::size_t i = 0; i < idx->rows.size(); ++i) {
      if (i) text += ',';
      text += idx->rows[i];
    }
    text += ']';
  } catch (const std::exception& e) {
    throw Error::wrap("Failed to serialize memory index", e);
  }
  zuv::platform::remove_orphaned_temp_files(index_path_.parent_path());
  if (auto failure = zuv::platform::write_file_atomically(index_path_, text)) {
    throw write_error(*failure, "Failed to write memory index temp file", "Failed to rename memory index");
  }
}

void FileMemoryStore::store(MemoryItem item) {
  // Normalised first, so that the file name, the id inside the file and the id in the index agree.
  item.id = safe_id(item.id);
  std::lock_guard wl(write_mu_);
  // The file comes before the index: if this throws, the index does not list an item that was not
  // written.
  save_item(item);
  IndexEntry entry = IndexEntry::from_item(item);
  std::string row = index_row_json(entry);
  {
    auto idx = write_or_recover(index_);
    auto it = std::find_if(idx->entries.begin(), idx->entries.end(),
                           [&](const IndexEntry& e) { return e.id == entry.id; });
    if (it != idx->entries.end()) {
      // A replaced item keeps its position and a new one goes to the end. entries and rows must
      // change together, since save_index() writes rows while queries read entries.
      idx->rows[static_cast<std::size_t>(it - idx->entries.begin())] = std::move(row);
      *it = std::move(entry);
    } else {
      idx->entries.push_back(std::move(entry));
      idx->rows.push_back(std::move(row));
    }
  }
  save_index();
}

std::optional<MemoryItem> FileMemoryStore::retrieve(const std::string& id) {
  // No lock is taken here: item files are replaced by rename, so a read gets either the old or the
  // new contents whole.
  const fs::path path = item_path(id);
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string text;
  try {
    text = read_file(path);
  } catch (const Error&) {
    // Deleted between the check and the read: the same as not stored.
    if (!fs::exists(path, ec)) return std::nullopt;
    throw;
  }
  MemoryItem item = item_from_json(text);
  // Derived again from content, so the two agree whatever the file held.
  item.content_lower = zuv::platform::to_lower(item.content);
  return item;
}

// Keeps the order of ids and leaves out items that no longer exist, so the result can be shorter
// than ids. An error from retrieve() goes on to the caller.
std::vector<MemoryItem> FileMemoryStore::retrieve_all(const std::vector<std::string>& ids) {
  std::vector<MemoryItem> items;
  items.reserve(ids.size());
  for (const auto& id : ids) {
    if (auto item = retrieve(id)) items.push_back(std::move(*item));
  }
  return items;
}

std::vector<MemoryItem> FileMemoryStore::search(const std::string& query, std::size_t limit) {
  if (limit == 0) return {};
  const std::string q = zuv::platform::to_lower(query);
  std::vector<std::string> ids;
  {
    auto idx = read_or_recover(index_);
    ids = top_ids_by_relevance(idx->entries, limit, zuv::platform::now_utc(), [&](const IndexEntry& e) {
      // Plain substring match with both sides in lower case. An empty query is found in every
      // entry, so it returns the most relevant items overall.
      return e.content_lower.find(q) != std::string::npos;
    });
  }
  auto items = retrieve_all(ids);
  // Ranked again, because an item may have been replaced since the index was read and its loaded
  // fields decide the final order.
  sort_items_by_relevance(items);
  return items;
}

std::vector<MemoryItem> FileMemoryStore::search_by_tags(const std::vector<std::string>& tags, std::size_t limit) {
  if (limit == 0 || tags.empty()) return {};
  std::vector<std::string> ids;
  {
    auto idx = read_or_recover(index_);
    ids = top_ids_by_relevance(idx->entries, limit, zuv::platform::now_utc(), [&](const IndexEntry& e) {
      for (const auto& t : e.tags) {
        // One shared tag is enough, and tags are compared exactly, including case.
        if (std::find(tags.begin(), tags.end(), t) != tags.end()) return true;
      }
      return false;
    });
  }
  auto items = retrieve_all(ids);
  sort_items_by_relevance(items);
  return items;
}

std::vector<MemoryItem> FileMemoryStore::get_recent(std::size_t limit) {
  if (limit == 0) return {};
  std::vector<std::string> ids;
  {
    auto idx = read_or_recover(index_);
    std::vector<std::pair<Timestamp, std::size_t>> keyed;
    const auto& entries = idx->entries;
    keyed.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keyed.emplace_back(entries[i].timestamp, i);
    // Entries with equal timestamps come out in index order, and the stable sort below keeps that
    // order.
    for (auto i : top_positions(keyed, limit)) ids.push_back(entries[i].id);
  }
  auto items = retrieve_all(ids);
  std::stable_sort(items.begin(), items.end(),
                   [](const MemoryItem& a, const MemoryItem& b) { return a.timestamp > b.timestamp; });
  return items;
}

std::vector<MemoryItem> FileMemoryStore::get_important(float min_importance, std::size_t limit) {
  if (limit == 0) return {};
  std::vector<std::string> ids;
  {
    auto idx = read_or_recover(index_);
    std::vector<std::pair<float, std::size_t>> keyed;
    const auto& entries = idx->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // A NaN importance fails the comparison and never qualifies.
      if (entries[i].importance >= min_importance) keyed.emplace_back(entries[i].importance, i);
    }
    for (auto i : top_positions(keyed, limit)) ids.push_back(entries[i].id);
  }
  auto items = retrieve_all(ids);
  std::vector<std::pair<float, std::size_t>> keyed;
  // rank_key is needed here, unlike above, because the loaded importance comes from the file and
  // has not passed the comparison that drops NaN.
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(rank_key(items[i].importance), i);
  std::vector<MemoryItem> sorted;
  for (auto i : top_positions(keyed, keyed.size())) sorted.push_back(std::move(items[i]));
  return sorted;
}

void FileMemoryStore::delete_item(const std::string& id) {
  const std::string safe = safe_id(id);
  const fs::path path = item_path(safe);
  std::lock_guard wl(write_mu_);
  std::error_code ec;
  // A missing file is no error, and its index entry is still dropped below. A failed removal
  // throws before the index changes, so the item stays listed.
  if (fs::exists(path, ec)) {
    fs::remove(path, ec);
    if (ec) throw Error::os(ec);
  }
  {
    auto idx = write_or_recover(index_);
    std::size_t kept = 0;
    // Closes the gaps in place and keeps the order. Deleting b from a, b, c skips position 1,
    // moves c from 2 to 1 and leaves kept at 2, the new size. The test below avoids moving an
    // element onto itself.
    for (std::size_t i = 0; i < idx->entries.size(); ++i) {
      if (idx->entries[i].id == safe) continue;
      if (kept != i) {
        idx->entries[kept] = std::move(idx->entries[i]);
        idx->rows[kept] = std::move(idx->rows[i]);
      }
      ++kept;
    }
    idx->entries.resize(kept);
    idx->rows.resize(kept);
  }
  save_index();
}

void FileMemoryStore::clear() {
  std::lock_guard wl(write_mu_);
  std::error_code ec;
  // The listing is completed before anything is removed: a failed listing deletes nothing, and the
  // directory does not change under the iterator.
  std::vector<fs::path> files;
  for (fs::directory_iterator it(items_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".json") files.push_back(it->path());
  }
  if (ec) throw Error::os(ec);
  for (const auto& f : files) {
    std::error_code ignored;
    fs::remove(f, ignored);
  }
  {
    auto idx = write_or_recover(index_);
    idx->entries.clear();
    idx->rows.clear();
  }
  save_index();
}

std::uint64_t FileMemoryStore::count() { return read_or_recover(index_)->entries.size(); }

// Works in two passes: first entries that are both old and unimportant, then the least relevant
// ones beyond max_items, where 0 means no limit. write_mu_ is not held here because delete_item()
// takes it for each id.
std::uint64_t FileMemoryStore::prune(const PrunePolicy& policy) {
  const auto now = zuv::platform::now_utc();
  // A cutoff before the earliest representable time leaves nothing old enough.
  // Computed in 128 bits: the age alone may not fit a nanosecond count.
  const __int128 cutoff_ns = static_cast<__int128>(now.time_since_epoch().count()) -
                             static_cast<__int128>(policy.max_age_days) * 86400 * 1'000'000'000;
  std::optional<Timestamp> cutoff;
  // With 200000 days the age is 1.728e19 ns, beyond the 9.22e18 a signed 64-bit count holds. For a
  // present-day clock the cutoff then falls below the minimum, and the first pass is skipped.
  if (cutoff_ns > static_cast<__int128>(Timestamp::min().time_since_epoch().count()))
    cutoff = Timestamp(std::chrono::nanoseconds(static_cast<std::int64_t>(cutoff_ns)));

  std::vector<std::string> old_ids;
  if (cutoff) {
    auto idx = read_or_recover(index_);
    for (const auto& e : idx->entries) {
      // Both tests are strict: an entry exactly at the importance limit or exactly at the cutoff
      // is kept.
      if (e.importance < policy.min_importance_to_keep && e.timestamp < *cutoff) old_ids.push_back(e.id);
    }
  }
  std::uint64_t removed = 0;
  // Runs after the index lock is released, since delete_item() locks the index for writing.
  for (const auto& id : old_ids) {
    delete_item(id);
    ++removed;
  }

  if (policy.max_items != 0) {
    std::vector<std::string> excess;
    {
      auto idx = read_or_recover(index_);
      if (idx->entries.size() > policy.max_items) {
        // Ranks every entry, so the tail is what exceeds the limit: with 5 entries and max_items
        // 3, ranks 3 and 4, counted from 0, are deleted. The size check above keeps the start of
        // the tail inside the list.
        auto ranked = top_ids_by_relevance(idx->entries, idx->entries.size(), now, [](const IndexEntry&) { return true; });
        excess.assign(ranked.begin() + static_cast<std::ptrdiff_t>(policy.max_items), ranked.end());
      }
    }
    for (const auto& id : excess) {
      delete_item(id);
      ++removed;
    }
  }
  return removed;
}

}  // namespace zuv_memory
