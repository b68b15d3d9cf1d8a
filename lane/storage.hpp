#pragma once
// Keeping a lane queue's accepted commands and dead letters on disk.
// LocalStorage holds both collections in memory and rewrites the whole JSON
// file of a changed collection (commands.json, dead_letters.json) through a
// temporary file renamed over the old one, so a reader never sees a
// half-written file. The rewrite follows a change by a short delay, so a
// burst of changes costs one rewrite, not one each. It touches only its own
// directory.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lane/dead_letter.hpp"
#include "platform/json/fwd.hpp"
#include "platform/time.hpp"

namespace zuv_lane {

struct StoredCommand {
  std::string id;
  std::string command_type;
  std::string lane_id;
  zuv::Value payload = zuv::Value::object();
  std::uint32_t retry_count = 0;
  zuv::platform::SystemTime created_at{};
  std::optional<zuv::platform::SystemTime> last_attempt_at;  // written as null when absent

  bool operator==(const StoredCommand&) const = default;
};
const zuv::json::Schema<StoredCommand>& json_schema(const StoredCommand*);

// A dead letter as the store keeps it: the same six fields and keys.
using StoredDeadLetter = DeadLetter;

// Every operation may be called from any thread at any time; failures throw LaneError.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual void save_command(StoredCommand command) = 0;
  virtual std::vector<StoredCommand> load_commands() = 0;
  virtual void remove_command(const std::string& id) = 0;
  virtual void save_dead_letter(StoredDeadLetter letter) = 0;
  virtual std::vector<StoredDeadLetter> load_dead_letters() = 0;
  virtual void clear_dead_letters() = 0;
  virtual void clear_all() = 0;
};

class LocalStorage : public Storage, public std::enable_shared_from_this<LocalStorage> {
 public:
  // The delay between a change and the rewrite of its file.
  static constexpr std::chrono::milliseconds kWriteDelay{50};

  // Creates the directory with its parents and loads what its two files
  // hold; a missing or bad file leaves that collection empty, silently.
  // Commands found in commands.json were left by a process that ended before
  // they did: nothing can run them again (their payload is not kept), so
  // they are moved to the dead letters, both files are rewritten and a
  // warning says so. Throws LaneError::Other "Failed to create storage directory: {}".
  static std::shared_ptr<LocalStorage> open(const std::filesystem::path& storage_dir);
  // Writes what is not yet on disk; a failure is logged.
  ~LocalStorage() override;

  // A change is made in memory at once; its file is rewritten kWriteDelay
  // later, together with every change made meanwhile. A rewrite that fails
  // is logged as a warning and made again after the next change or flush().
  void save_command(StoredCommand command) override;
  std::vector<StoredCommand> load_commands() override;
  void remove_command(const std::string& id) override;
  void save_dead_letter(StoredDeadLetter letter) override;
  std::vector<StoredDeadLetter> load_dead_letters() override;
  void clear_dead_letters() override;
  // Empties both collections and deletes both files; never fails.
  void clear_all() override;
  // Rewrites now every file whose collection changed since its last rewrite.
  // Throws LaneError::Other "Failed to write commands file: {}" (or "...
  // dead letters file: {}"); the change stays to be written.
  void flush();

  const std::filesystem::path& storage_dir() const { return dir_; }
  std::filesystem::path commands_path() const { return dir_ / "commands.json"; }
  std::filesystem::path dead_letters_path() const { return dir_ / "dead_letters.json"; }

  struct Private {};
  LocalStorage(Private, std::filesystem::path dir) : dir_(std::move(dir)) {}

 private:
  void load_from_disk();
  void persist_commands();
  void persist_dead_letters();
  // Marks the collection as changed and makes sure a rewrite is due.
  void changed(std::atomic<bool>& dirty);
  void deferred_flush();

  const std::filesystem::path dir_;
  // A rewrite holds the read lock from its copy to the end of the file write,
  // so no change lands between the two; a change holds the write lock only
  // for the change itself. No operation holds both locks.
  std::shared_mutex commands_mu_;
  std::map<std::string, StoredCommand> commands_;
  std::shared_mutex dead_letters_mu_;
  std::vector<StoredDeadLetter> dead_letters_;
  // Set by a change, cleared by the rewrite that takes it to disk.
  std::atomic<bool> commands_dirty_{false};
  std::atomic<bool> dead_letters_dirty_{false};
  std::mutex flush_mu_;     // one flush at a time, held across its writes
  std::mutex schedule_mu_;  // write_due_
  bool write_due_ = false;  // a deferred flush is set on the timer
};

}  // namespace zuv_lane
