#include "task/types.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ids.hpp"

namespace zuv::task {

namespace {

// Bumped in a forked child: the batches it inherits are its parent's too, so
// it draws its own.
std::atomic<std::uint64_t> fork_generation{0};

// Random bytes for ids, drawn from the cryptographic generator (seeded from
// the operating system) a batch at a time per thread: an id costs a copy,
// and the ids stay as unguessable as the generator's output.
struct RandomBatch {
  static constexpr std::size_t kSize = 4096;  // 256 ids
  std::array<unsigned char, kSize> bytes;
  std::size_t used = kSize;
  std::uint64_t generation = 0;

  void take(unsigned char* out, std::size_t n) {
    const std::uint64_t now = fork_generation.load(std::memory_order_relaxed);
    if (used + n > kSize || generation != now) {
      static std::once_flag at_fork;
      std::call_once(at_fork, [] {
        ::pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1, std::memory_order_relaxed); });
      });
      const std::string fresh = platform::random_bytes(kSize);
      std::memcpy(bytes.data(), fresh.data(), kSize);
      used = 0;
      generation = fork_generation.load(std::memory_order_relaxed);
    }
    std::memcpy(out, bytes.data() + used, n);
    used += n;
  }
};

}  // namespace

TaskId TaskId::create() {
  thread_local RandomBatch batch;
  TaskId id;
  batch.take(id.bytes_.data(), 16);
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0f) | 0x40);  // version 4
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string TaskId::to_string() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[bytes_[i] >> 4]);
    out.push_back(hex[bytes_[i] & 0x0f]);
  }
  return out;
}

Task Task::create(TaskType task_type, std::string description) {
  Task t;
  t.id = TaskId::create();
  t.task_type = std::move(task_type);
  t.description = std::move(description);
  t.started_at = platform::now_utc();
  return t;
}

Task Task::tool(std::string name, Value args) {
  std::string desc = "Tool: " + name;
  return create(TaskType{TaskType::Tool{std::move(name), std::move(args)}}, std::move(desc));
}

Task Task::agent(std::string agent_type, std::string workspace, std::string prompt) {
  std::string desc = "Agent: " + agent_type;
  return create(TaskType{TaskType::Agent{std::move(agent_type), std::move(workspace), std::move(prompt)}},
                std::move(desc));
}

std::uint64_t millis_between(platform::SystemTime from, platform::SystemTime to) {
  if (to < from) return 0;
  return static_cast<std::uint64_t>(platform::whole_millis(to - from));
}

std::optional<std::uint64_t> Task::duration_ms() const {
  if (!completed_at) return std::nullopt;
  return millis_between(started_at, *completed_at);
}

}  // namespace zuv::task

std::size_t std::hash<zuv::task::TaskId>::operator()(const zuv::task::TaskId& id) const noexcept {
  std::uint64_t a, b;
  std::memcpy(&a, id.bytes().data(), 8);
  std::memcpy(&b, id.bytes().data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
}
