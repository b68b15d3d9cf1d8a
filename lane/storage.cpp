/*
 * Keeps queued commands and dead letters in memory and mirrors each set to its own JSON file. A
 * change updates memory under that set's lock, raises a dirty flag and arranges a delayed flush,
 * which rewrites the whole file of each flagged set. Opening the store turns commands left on disk
 * into dead letters. Lock order is flush_mu_ first, then a set's own lock; schedule_mu_ is not
 * held while writing. Write errors reach a direct caller of flush, but the background, opening and
 * closing paths log them.
 */
#include "lane/storage.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lane/error.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/json/rfc3339.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace zuv_lane {

namespace json = zuv::json;
namespace fs = std::filesystem;
namespace zp = zuv::platform;

constexpr const char* kLogTarget = "zuv_lane";

const json::Schema<StoredCommand>& json_schema(const StoredCommand*) {
  using C = StoredCommand;
  // Built on first use and kept for the life of the program, so the returned reference stays
  // valid. Of these fields last_attempt_at alone is not marked required; both times pass through
  // the RFC 3339 converter.
  static const auto s = json::Record<C>("StoredCommand")
                            .field("id", &C::id, json::required)
                            .field("command_type", &C::command_type, json::required)
                            .field("lane_id", &C::lane_id, json::required)
                            .field("payload", &C::payload, json::required)
                            .field("retry_count", &C::retry_count, json::required)
                            .field("created_at", &C::created_at, json::required, json::via<json::Rfc3339>)
                            .field("last_attempt_at", &C::last_attempt_at, json::via<json::Rfc3339>);
  return s;
}

namespace {

// The file's records, or nothing when it is missing, unreadable or bad.
template <class T>
std::optional<std::vector<T>> load_file(const fs::path& path) {
  try {
    return json::from_str<std::vector<T>>(zuv::platform::read_file_text(path));
  } catch (const std::exception&) {
    // A damaged file is treated like an absent one, so it does not stop the store from opening.
    return std::nullopt;
  }
}

template <class T>
void write_file(const fs::path& path, const std::vector<T>& records, const char* what) {
  std::string text;
  try {
    // The text is complete before the file is touched, so a serialization failure leaves the
    // earlier file as it was.
    text = json::to_string_pretty(records);
  } catch (const std::exception& e) {
    throw LaneError::other(std::string("Failed to serialize ") + what + ": " + e.what());
  }
  try {
    zuv::platform::atomic_write(path, text);
  } catch (const std::exception& e) {
    throw LaneError::other(std::string("Failed to write ") + what + " file: " + e.what());
  }
}

}  // namespace

std::shared_ptr<LocalStorage> LocalStorage::open(const fs::path& storage_dir) {
  std::error_code ec;
  fs::create_directories(storage_dir, ec);
  if (ec) throw LaneError::other("Failed to create storage directory: " + ec.message());
  // Shared ownership is required: changed() calls weak_from_this. Loading finishes before the
  // store is returned, so it can fill the dead letters without taking their lock.
  auto store = std::make_shared<LocalStorage>(Private{}, storage_dir);
  store->load_from_disk();
  return store;
}

LocalStorage::~LocalStorage() {
  try {
    // Writes what a delayed flush had not reached yet; by now the timer's weak pointer can no
    // longer be locked. An exception leaving a destructor would end the program, so it is caught.
    flush();
  } catch (const std::exception& e) {
    zp::log::warn(kLogTarget, e.what());
  }
}

void LocalStorage::load_from_disk() {
  // Nothing is opened twice at once, so these records belong to a process
  // that has ended; with no payload kept, they can only be reported.
  auto left = load_file<StoredCommand>(commands_path());
  // Earlier dead letters are loaded first, so the abandoned commands are appended behind them.
  if (auto records = load_file<StoredDeadLetter>(dead_letters_path())) dead_letters_ = std::move(*records);
  if (!left || left->empty()) return;
  std::map<std::string, const StoredCommand*> by_id;  // a later record of an id wins
  for (const auto& r : *left) by_id[r.id] = &r;
  const auto now = zp::now_utc();
  for (const auto& r : *left) {
    // Compares addresses to keep one record per id. For records a, b, a the map points at the
    // second a, so the first is skipped and two letters result, matching the count logged below.
    if (by_id[r.id] != &r) continue;
    dead_letters_.push_back(DeadLetter{r.id, r.command_type, r.lane_id,
                                       "Abandoned: the process that queued the command ended before it ran to the end",
                                       r.retry_count, now});
  }
  zp::log::warn(kLogTarget,
                fmt::format("Moved {} command(s) left in {} by an earlier process to the dead letters", by_id.size(),
                            commands_path().string()));
  // commands_ is still empty here, so flushing rewrites the commands file without the old records;
  // otherwise the next opening would report them again.
  commands_dirty_ = true;
  dead_letters_dirty_ = true;
  try {
    // A failure does not prevent opening. The flag of the file that failed stays raised for a
    // later flush.
    flush();
  } catch (const std::exception& e) {
    zp::log::warn(kLogTarget, e.what());
  }
}

void LocalStorage::persist_commands() {
  // The shared lock lasts through the write: readers go on, while saves and removals wait.
  std::shared_lock lk(commands_mu_);
  std::vector<StoredCommand> records;
  records.reserve(commands_.size());
  for (const auto& [id, r] : commands_) records.push_back(r);
  write_file(commands_path(), records, "commands");
}

void LocalStorage::persist_dead_letters() {
  std::shared_lock lk(dead_letters_mu_);
  write_file(dead_letters_path(), dead_letters_, "dead letters");
}

void LocalStorage::changed(std::atomic<bool>& dirty) {
  // Callers must change the data before this call. Were the flag raised first, a flush could clear
  // it, write the old contents and leave the new ones unmarked.
  dirty = true;
  std::lock_guard lk(schedule_mu_);
  // A flush still to come will see the flag, so a burst shares one write: 50 saves within
  // kWriteDelay of the first lead to a single rewrite. The delay runs from the first change, so
  // steady traffic cannot postpone it.
  if (write_due_) return;
  write_due_ = true;
  // The timer thread only hands the write to the pool.
  std::weak_ptr<LocalStorage> weak = weak_from_this();
  // The callback holds only a weak pointer, so a waiting write does not keep the store alive. Once
  // locked in the pool, the pointer keeps it alive until the flush ends.
  zp::Timer::get()
      .after(kWriteDelay,
             [weak] {
               zp::spawn_detached([weak] {
                 if (auto store = weak.lock()) store->deferred_flush();
               });
             })
      .detach();
}

void LocalStorage::deferred_flush() {
  {
    std::lock_guard lk(schedule_mu_);
    // Cleared before flushing, so a change that arrives during the write schedules another one
    // instead of relying on this one.
    write_due_ = false;
  }
  try {
    flush();
  } catch (const std::exception& e) {
    zp::log::warn(kLogTarget, e.what());
  }
}

void LocalStorage::flush() {
  // One flush at a time, so two rewrites of the same file cannot overlap.
  std::lock_guard lk(flush_mu_);
  // Each file is tried; the first failure is thrown once both were.
  std::exception_ptr failure;
  auto write = [&](std::atomic<bool>& dirty, void (LocalStorage::*persist)()) {
    // The flag is lowered before the data is read. A change made during the write raises it again
    // and is picked up by the next flush; lowering it afterwards would lose that change.
    if (!dirty.exchange(false)) return;
    try {
      (this->*persist)();
    } catch (...) {
      // Raised again so that the next flush retries this file.
      dirty = true;
      if (!failure) failure = std::current_exception();
    }
  };
  write(commands_dirty_, &LocalStorage::persist_commands);
  write(dead_letters_dirty_, &LocalStorage::persist_dead_letters);
  if (failure) std::rethrow_exception(failure);
}

void LocalStorage::save_command(StoredCommand command) {
  {
    std::unique_lock lk(commands_mu_);
    // The id is copied because command itself is moved into the map by the same call. Saving an id
    // again replaces its record.
    std::string id = command.id;
    commands_.insert_or_assign(std::move(id), std::move(command));
  }
  changed(commands_dirty_);
}

std::vector<StoredCommand> LocalStorage::load_commands() {
  // Answers from memory, so changes not yet on disk are included.
  std::shared_lock lk(commands_mu_);
  std::vector<StoredCommand> out;
  out.reserve(commands_.size());
  for (const auto& [id, r] : commands_) out.push_back(r);
  return out;
}

void LocalStorage::remove_command(const std::string& id) {
  {
    std::unique_lock lk(commands_mu_);
    commands_.erase(id);
  }
  // Called after the map's lock is released; an unknown id also leads to a rewrite.
  changed(commands_dirty_);
}

void LocalStorage::save_dead_letter(StoredDeadLetter letter) {
  {
    std::unique_lock lk(dead_letters_mu_);
    dead_letters_.push_back(std::move(letter));
  }
  changed(dead_letters_dirty_);
}

std::vector<StoredDeadLetter> LocalStorage::load_dead_letters() {
  std::shared_lock lk(dead_letters_mu_);
  return dead_letters_;
}

void LocalStorage::clear_dead_letters() {
  {
    std::unique_lock lk(dead_letters_mu_);
    dead_letters_.clear();
  }
  changed(dead_letters_dirty_);
}

void LocalStorage::clear_all() {
  // Held so that no rewrite in progress or due brings a file back.
  std::lock_guard lk(flush_mu_);
  {
    std::unique_lock lk(commands_mu_);
    commands_.clear();
  }
  {
    std::unique_lock lk(dead_letters_mu_);
    dead_letters_.clear();
  }
  // With both flags down, a delayed flush that is already scheduled finds nothing to write and
  // does not recreate the files.
  commands_dirty_ = false;
  dead_letters_dirty_ = false;
  std::error_code ec;
  // A file that does not exist is no error for fs::remove.
  fs::remove(commands_path(), ec);
  fs::remove(dead_letters_path(), ec);
}

}  // namespace zuv_lane
