#include "lane/storage.hpp"

#include <mutex>
#include <system_error>

#include "lane/error.hpp"
#include "platform/files.hpp"
#include "platform/json/json.hpp"
#include "platform/json/rfc3339.hpp"

namespace zuv_lane {

namespace json = zuv::json;
namespace fs = std::filesystem;

const json::Schema<StoredCommand>& json_schema(const StoredCommand*) {
  using C = StoredCommand;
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
    return std::nullopt;
  }
}

template <class T>
void write_file(const fs::path& path, const std::vector<T>& records, const char* what) {
  std::string text;
  try {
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
  auto store = std::make_shared<LocalStorage>(storage_dir);
  store->load_from_disk();
  return store;
}

void LocalStorage::load_from_disk() {
  if (auto records = load_file<StoredCommand>(commands_path())) {
    std::unique_lock lk(commands_mu_);
    for (auto& r : *records) {
      std::string id = r.id;
      commands_.insert_or_assign(std::move(id), std::move(r));
    }
  }
  if (auto records = load_file<StoredDeadLetter>(dead_letters_path())) {
    std::unique_lock lk(dead_letters_mu_);
    dead_letters_ = std::move(*records);
  }
}

void LocalStorage::persist_commands() {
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

void LocalStorage::save_command(StoredCommand command) {
  {
    std::unique_lock lk(commands_mu_);
    std::string id = command.id;
    commands_.insert_or_assign(std::move(id), std::move(command));
  }
  persist_commands();
}

std::vector<StoredCommand> LocalStorage::load_commands() {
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
  persist_commands();
}

void LocalStorage::save_dead_letter(StoredDeadLetter letter) {
  {
    std::unique_lock lk(dead_letters_mu_);
    dead_letters_.push_back(std::move(letter));
  }
  persist_dead_letters();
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
  persist_dead_letters();
}

void LocalStorage::clear_all() {
  {
    std::unique_lock lk(commands_mu_);
    commands_.clear();
  }
  {
    std::unique_lock lk(dead_letters_mu_);
    dead_letters_.clear();
  }
  std::error_code ec;
  fs::remove(commands_path(), ec);
  fs::remove(dead_letters_path(), ec);
}

}  // namespace zuv_lane
