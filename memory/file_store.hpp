#pragma once
// A MemoryStore kept in a directory: items/<path-safe id>.json per item (pretty
// JSON) and index.json (compact array of index rows), each replaced through a
// synced temporary file. Queries run over the in-memory index and read from
// disk only the items they return.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_store.hpp"
#include "platform/rwlock.hpp"

namespace zuv_memory {

class FileMemoryStore : public MemoryStore {
 public:
  // Opens the store over `dir`, creating dir/items. An index.json that does not
  // parse is kept as index.json.bak and the index is rebuilt from the item files
  // (with a warning). Temporary files whose writer died are removed, here and
  // before each write. Throws zuv::Error "memory directory must not contain
  // NUL characters", "Failed to create memory directory: {}" or "Failed to read
  // memory index: {}".
  static std::shared_ptr<FileMemoryStore> open(const std::filesystem::path& dir);

  // Every "/" and "\" becomes "_", then every ".." becomes "_" (left to right).
  static std::string safe_id(std::string_view id);

  // items_dir / (safe_id(id) + ".json")
  std::filesystem::path item_path(std::string_view id) const;
  const std::filesystem::path& items_dir() const { return items_dir_; }
  const std::filesystem::path& index_path() const { return index_path_; }

  void store(MemoryItem item) override;
  std::optional<MemoryItem> retrieve(const std::string& id) override;
  std::vector<MemoryItem> search(const std::string& query, std::size_t limit) override;
  std::vector<MemoryItem> search_by_tags(const std::vector<std::string>& tags, std::size_t limit) override;
  std::vector<MemoryItem> get_recent(std::size_t limit) override;
  std::vector<MemoryItem> get_important(float min_importance, std::size_t limit) override;
  void delete_item(const std::string& id) override;
  void clear() override;
  std::uint64_t count() override;
  std::uint64_t prune(const PrunePolicy& policy) override;

  struct Private;
  FileMemoryStore(Private, std::filesystem::path items_dir, std::filesystem::path index_path);

 private:
  // Both expect write_mu_ to be held.
  void save_item(const MemoryItem& item);
  void save_index();
  void load_index();
  void rebuild_index(const std::string& reason);
  std::vector<MemoryItem> retrieve_all(const std::vector<std::string>& ids);

  std::filesystem::path items_dir_;
  std::filesystem::path index_path_;
  // The entries in index order, each with its compact JSON row kept beside
  // it, so rewriting the index after a change does not serialize every row again.
  struct Index {
    std::vector<IndexEntry> entries;
    std::vector<std::string> rows;
  };
  zuv::platform::RwLock<Index> index_;
  // Serialises every file write of this store, so an older index or item
  // file can never be renamed over a newer one.
  std::mutex write_mu_;
};

}  // namespace zuv_memory
