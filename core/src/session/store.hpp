#pragma once
// Session stores: SessionData records kept by session id, either one JSON
// file per session in a directory or a map in memory. Stores are shared
// through shared handles and may be used from several threads at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rwlock.hpp"
#include "session/data.hpp"

namespace zuv::store {

using conversation::SessionData;

// Every failing operation throws zuv::Error: a message naming what failed,
// with the file-system or JSON error as its cause.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Stores the record under its `id`, replacing an earlier one.
  virtual void save(const SessionData& data) = 0;
  // The same for a record whose messages are held apart (`head.messages` is
  // empty), so that a caller holding them shared copies nothing; `texts`
  // keeps message texts between saves of one session for a store that writes
  // text. By default the parts are joined into one record and saved.
  virtual void save_parts(const SessionData& head, const llm::History& messages,
                          llm::detail::MessageTexts& texts);
  // The record stored under the id, or none.
  virtual std::optional<SessionData> load(const std::string& id) = 0;
  // Removes the record if there is one; a missing one is no error.
  virtual void remove(const std::string& id) = 0;
  virtual std::vector<std::string> list() = 0;
  virtual bool exists(const std::string& id) = 0;
  // Succeeds at once unless a store overrides it.
  virtual void health_check() {}
  virtual std::string backend_name() const = 0;
};

// One pretty-printed "<safe id>.json" per session in the store directory,
// written through "<safe id>.json.<nanos>.<pid>.tmp", synced and renamed into
// place; the directory is not synced (a crash of the machine may bring back
// the previous file, never a mix). The replaced file is freed after the save
// has returned. No cache, no lock: every operation goes to the
// file system. Temporary files whose writer died are removed when the store
// is created and by each save (on a runtime thread while it writes; gone when
// the save returns).
class FileSessionStore final : public SessionStore {
 public:
  // Creates the directory with its parents. Throws zuv::Error "session
  // directory must not contain NUL characters" or "Failed to create session
  // directory: {}".
  static std::shared_ptr<FileSessionStore> create(const std::filesystem::path& dir);

  // "/" and "\" become "_", then each ".." (left to right, no overlap) "_";
  // a NUL byte, which no file name can hold, also becomes "_".
  static std::string safe_id(std::string_view id);
  std::filesystem::path session_path(std::string_view id) const;
  const std::filesystem::path& dir() const { return dir_; }

  void save(const SessionData& data) override;
  void save_parts(const SessionData& head, const llm::History& messages,
                  llm::detail::MessageTexts& texts) override;
  std::optional<SessionData> load(const std::string& id) override;
  void remove(const std::string& id) override;
  // The stems of the directory's ".json" entries, in directory order.
  std::vector<std::string> list() override;
  bool exists(const std::string& id) override;
  // Writes and removes ".health_check"; throws "Store directory not writable: {}".
  void health_check() override;
  std::string backend_name() const override { return "file"; }

  explicit FileSessionStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

 private:
  // Serialises with `to_text` (its failure wrapped as a serialising error),
  // then writes the file.
  void write_record(const std::string& id, const std::function<std::string()>& to_text);

  std::filesystem::path dir_;
};

// Copies of the records in a map, for the life of the store. Never fails.
class MemorySessionStore final : public SessionStore {
 public:
  static std::shared_ptr<MemorySessionStore> create() { return std::make_shared<MemorySessionStore>(); }

  void save(const SessionData& data) override;
  std::optional<SessionData> load(const std::string& id) override;
  void remove(const std::string& id) override;
  std::vector<std::string> list() override;
  bool exists(const std::string& id) override;
  std::string backend_name() const override { return "memory"; }

 private:
  platform::RwLock<std::unordered_map<std::string, SessionData>> sessions_;
};

}  // namespace zuv::store
