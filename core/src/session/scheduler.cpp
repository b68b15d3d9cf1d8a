/*
 * Keeps a table of timed prompts and posts each one to a channel when it falls due, and reads and
 * prints the interval texts that go with them. A task is armed at now + interval + jitter when it
 * is created, and a recurring one is armed again after each pass that found it due. Once start()
 * has run, a timer callback checks the table every second and hands real work to tick_at on the
 * pool. FireReceiver takes fires out at the other end and clears the waiting flag that a task
 * shares with its fire. The mutex guards the table; the flags are atomics, since the receiver and
 * the timer touch them without that lock.
 */
#include "session/scheduler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/ids.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace zuv::scheduler {

namespace {

// Jitter reaches at most 9.99 % of the interval, so this cap can matter only for intervals above
// 9009 seconds, about two and a half hours.
constexpr std::uint64_t kJitterCapSecs = 900;
constexpr std::chrono::seconds kDefaultLoopInterval{600};

// b must lie between 1 and 63, because a shift by 64 is undefined; the rounds below use 13 to 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four words of the hash state. The order of the steps in round() is part of the algorithm:
// swapping any that depend on each other changes every hash, and with it the jitter of every id.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

// C is the number of rounds after each 8-byte block and D the number at the end, so both public
// variants share one body.
template <int C, int D>
std::uint64_t siphash(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < C; ++i) s.round();
    s.v0 ^= m;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // The bytes are put together lowest first by shifts, so the hash is the same whatever the byte
    // order of the machine.
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
    compress(m);
  }
  // The final block carries the length mod 256 in its top byte and the 0 to 7 left-over bytes
  // below it. It is mixed in even when nothing is left over. An 8-character id plus 0xFF makes 9
  // bytes: one full block, then a last block of 9 << 56 | 0xFF.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t b = 0; i + b < n; ++b) last |= static_cast<std::uint64_t>(p[i + b]) << (8 * b);
  compress(last);
  s.v2 ^= 0xff;
  for (int r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// now + interval + jitter, held at the clock's largest instant instead of overflowing.
Clock::time_point saturating_due(Clock::time_point now, std::chrono::seconds interval, std::uint64_t jitter_secs) {
  using Rep = Clock::duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep per_sec = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  const std::uint64_t secs = static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 0));
  Rep delay = 0, total = 0;
  // The order of these tests matters: the first keeps the signed product secs * per_sec in range
  // before it is computed. With a nanosecond clock, 9223372036 seconds passes it, yet one second
  // of jitter on top already overflows the sum and gives the largest instant.
  if (secs > static_cast<std::uint64_t>(kMax / per_sec) ||
      __builtin_add_overflow(static_cast<Rep>(secs) * per_sec, static_cast<Rep>(jitter_secs) * per_sec, &delay) ||
      __builtin_add_overflow(now.time_since_epoch().count(), delay, &total))
    return Clock::time_point::max();
  return Clock::time_point(Clock::duration(total));
}

// Position and byte length of the first Unicode white-space character, or npos.
std::pair<std::size_t, std::size_t> find_whitespace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the UTF-8 sequence; a byte that cannot start one counts as
    // a single byte.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken as one byte, so the reads of s[i + 1] to
    // s[i + 3] stay inside the view.
    if (i + len > s.size()) len = 1;
    char32_t cp = c;
    // Each continuation byte adds its low six bits. The ideographic space E3 80 80 gives 3 << 12,
    // which is U+3000, with a length of 3.
    if (len == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    else if (len == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    else if (len == 4)
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (platform::is_unicode_whitespace(cp)) return {i, len};
    i += len;
  }
  return {std::string_view::npos, 0};
}

// The first white-space-separated word.
std::string_view first_word(std::string_view s) {
  s = platform::trim_start(s);
  auto [pos, len] = find_whitespace(s);
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

}  // namespace

std::uint64_t siphash13(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
  return siphash<1, 3>(data, k0, k1);
}

std::uint64_t siphash24(std::string_view data, std::uint64_t k0, std::uint64_t k1) {
  return siphash<2, 4>(data, k0, k1);
}

// The result depends only on the id and the interval, so it need not be stored: tick_at computes
// the same delay again at each arming. With a hash ending in 500 and an interval of 600 seconds it
// is 0.05 * 600 = 30 seconds; for a day it would be 4320 and is cut to 900. Up to 10 seconds,
// truncation leaves no jitter.
std::uint64_t compute_jitter(std::string_view id, std::chrono::seconds interval) {
  std::string bytes(id);
  bytes.push_back(static_cast<char>(0xFF));
  const std::uint64_t h = siphash13(bytes);
  const double secs = static_cast<double>(std::max<std::int64_t>(interval.count(), 0));
  const double x = static_cast<double>(h % 1000) / 10000.0 * secs;
  // x stays below 10 % of a 64-bit second count, so the conversion is exact in range
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(x), kJitterCapSecs);
}

// ---- FireReceiver --------------------------------------------------------------

std::optional<ScheduledFire> FireReceiver::taken(platform::RecvResult<ScheduledFire> r) {
  if (!r.has_value()) return std::nullopt;
  ScheduledFire fire = std::move(*r);
  // The flag is cleared when the fire leaves the channel, not when its prompt has run, so the task
  // can post its next fire while this one is still being worked on.
  if (fire.waiting) fire.waiting->store(false);
  return fire;
}

std::optional<ScheduledFire> FireReceiver::try_recv() { return taken(rx_.try_recv()); }

std::optional<ScheduledFire> FireReceiver::recv(platform::Deadline deadline) { return taken(rx_.recv(deadline)); }

// ---- CronScheduler -----------------------------------------------------------

std::pair<std::shared_ptr<CronScheduler>, FireReceiver> CronScheduler::create() {
  auto [tx, rx] = platform::unbounded_channel<ScheduledFire>();
  return {std::make_shared<CronScheduler>(Private{}, std::move(tx)), FireReceiver(std::move(rx))};
}

std::string CronScheduler::create_task(const std::string& prompt, std::chrono::seconds interval, bool recurring) {
  if (interval.count() < 0) interval = std::chrono::seconds(0);
  // The clamp above must come first: a negative count cast to unsigned would look like a huge
  // interval and be refused.
  if (static_cast<std::uint64_t>(interval.count()) > kMaxIntervalSecs)
    throw Error(ErrorKind::Invalid, interval_too_long(fmt::format("{}s", interval.count())));
  // The lock is held from the size check to the insertion, so two callers at once cannot both take
  // the last free place.
  std::lock_guard lk(mu_);
  if (tasks_.size() >= kMaxTasks)
    throw Error(fmt::format("maximum of {} scheduled tasks reached; cancel one with /cron-cancel", kMaxTasks));
  std::string id = platform::uuid_v4().substr(0, 8);
  const std::uint64_t jitter = compute_jitter(id, interval);
  const auto now = Clock::now();
  ScheduledTask task;
  task.id = id;
  task.prompt = prompt;
  task.interval = interval;
  task.recurring = recurring;
  task.created_at = now;
  task.next_fire = saturating_due(now, interval, jitter);
  tasks_.insert_or_assign(id, std::move(task));
  return id;
}

bool CronScheduler::cancel_task(const std::string& id) {
  std::lock_guard lk(mu_);
  return tasks_.erase(id) != 0;
}

std::size_t CronScheduler::task_count() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

std::vector<ScheduledTaskInfo> CronScheduler::list_tasks_at(Clock::time_point now) const {
  std::vector<ScheduledTaskInfo> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(tasks_.size());
    for (const auto& [id, t] : tasks_) {
      ScheduledTaskInfo info;
      info.id = id;
      info.prompt = t.prompt;
      info.interval_secs = static_cast<std::uint64_t>(t.interval.count());
      info.recurring = t.recurring;
      info.fire_count = t.fire_count;
      // The remaining time is rounded down, so a task due in 1.9 seconds shows 1 and one due in
      // less than a second shows 0. A task already due keeps the default 0, which also avoids
      // casting a negative difference.
      if (t.next_fire > now)
        info.next_fire_in_secs =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.next_fire - now).count());
      out.push_back(std::move(info));
    }
  }
  // The hash map has no useful order, so the copies are sorted, after the lock is released.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

void CronScheduler::tick_at(Clock::time_point now) {
  // Due tasks are copied out because the lock is released between the two steps, and the table may
  // change meanwhile; references into it could dangle.
  struct Due {
    std::string id, prompt;
    std::shared_ptr<std::atomic<bool>> waiting;
    bool remove;
  };
  std::vector<Due> due;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, t] : tasks_) {
      if (now < t.next_fire) continue;
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - t.created_at).count();
      // Age is looked at only when a task is due. A recurring task with an interval of 100 hours
      // is therefore past the 72-hour limit at its first fire, and that fire is also its last.
      const bool expired = age >= 0 && static_cast<std::uint64_t>(age) >= kMaxTaskAgeSecs;
      due.push_back({id, t.prompt, t.waiting, !t.recurring || expired});
    }
  }
  if (due.empty()) return;

  std::lock_guard lk(mu_);
  for (const auto& d : due) {
    // A fire of this task still waiting in the channel absorbs this one; a
    // closed channel drops it.
    bool posted = false;
    // The flag is set before the send. Set afterwards, it could overwrite the receiver's clearing
    // of it, and the task would look as if a fire were waiting for ever.
    if (!d.waiting->exchange(true)) {
      posted = tx_.send(ScheduledFire{d.id, d.prompt, d.waiting});
      if (!posted) d.waiting->store(false);
    }
    // Looked up again by id, since cancel_task may have removed the task between the two locks.
    auto it = tasks_.find(d.id);
    if (it != tasks_.end()) {
      ScheduledTask& t = it->second;
      if (posted) ++t.fire_count;
      // Counted from this pass and not from the old due time, so periods missed during a delay are
      // not made up: one late pass gives one fire, and the next comes a full interval plus jitter
      // later.
      if (t.recurring && !d.remove) t.next_fire = saturating_due(now, t.interval, compute_jitter(d.id, t.interval));
    }
  }
  for (const auto& d : due)
    if (d.remove) tasks_.erase(d.id);
}

bool CronScheduler::any_due(Clock::time_point now) const {
  std::lock_guard lk(mu_);
  return std::any_of(tasks_.begin(), tasks_.end(), [&](const auto& kv) { return now >= kv.second.next_fire; });
}

void CronScheduler::start() {
  if (started_.exchange(true)) return;
  // The callback holds the scheduler weakly; a strong handle would keep it alive for as long as
  // the timer keeps the callback.
  std::weak_ptr<CronScheduler> weak = weak_from_this();
  ticker_ = platform::Timer::get().every(
      std::chrono::seconds(1),
      [weak] {
        auto self = weak.lock();
        if (!self) return false;
        // The table is checked first, so an idle second queues nothing. The flag then keeps
        // further ticks from piling up passes while one waits for the pool; the pass clears it
        // before tick(), so tasks that fall due during a pass can get another.
        if (self->any_due(Clock::now()) && !self->pass_queued_.exchange(true)) {
          platform::spawn_detached([weak] {
            if (auto s = weak.lock()) {
              s->pass_queued_.store(false);
              s->tick();
            }
          });
        }
        return true;
      },
      Clock::now() + std::chrono::seconds(1));
}

// ---- interval texts ---------------------------------------------------------------

namespace {

enum class IntervalText { None, Interval, TooLong };

// What an interval text reads as: no interval, one (its seconds in `secs`),
// or one the clock cannot hold.
IntervalText read_interval(std::string_view text, std::chrono::seconds& secs) {
  if (text.size() < 2) return IntervalText::None;
  // Steps back over UTF-8 continuation bytes so that the unit is a whole last character.
  std::size_t unit_at = text.size() - 1;
  while (unit_at > 0 && (static_cast<unsigned char>(text[unit_at]) & 0xC0) == 0x80) --unit_at;
  const std::string_view unit = text.substr(unit_at);
  std::string_view number = text.substr(0, unit_at);

  std::uint64_t factor = 0;
  if (unit == "s") factor = 1;
  else if (unit == "m") factor = 60;
  else if (unit == "h") factor = 3600;
  else if (unit == "d") factor = 86400;
  else return IntervalText::None;

  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return IntervalText::None;
  std::uint64_t value = 0;
  bool too_long = false;
  // After an overflow the arithmetic stops but the digit check goes on, so a text with a stray
  // letter is still no interval instead of one too long.
  for (char c : number) {
    if (c < '0' || c > '9') return IntervalText::None;
    too_long = too_long || __builtin_mul_overflow(value, 10, &value) ||
               __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value);
  }
  std::uint64_t total = 0;
  // The limit applies to the product: 106751d is 9223286400 seconds and passes, 106752d is
  // 9223372800 and is too long.
  if (too_long || __builtin_mul_overflow(value, factor, &total) || total > kMaxIntervalSecs) return IntervalText::TooLong;
  secs = std::chrono::seconds(static_cast<std::int64_t>(total));
  return IntervalText::Interval;
}

// The interval of a word that /loop takes as one; refused when it is too long.
std::optional<std::chrono::seconds> loop_interval(std::string_view word) {
  std::chrono::seconds secs{0};
  switch (read_interval(word, secs)) {
    case IntervalText::None: return std::nullopt;
    case IntervalText::Interval: return secs;
    case IntervalText::TooLong: break;
  }
  throw Error(ErrorKind::Invalid, interval_too_long(word));
}

}  // namespace

std::string interval_too_long(std::string_view interval) {
  return fmt::format("interval {} is longer than the scheduler's clock can hold (at most {}s)", interval,
                     kMaxIntervalSecs);
}

std::chrono::seconds interval_of_secs(std::uint64_t secs) {
  if (secs > kMaxIntervalSecs) throw Error(ErrorKind::Invalid, interval_too_long(fmt::format("{}s", secs)));
  return std::chrono::seconds(static_cast<std::int64_t>(secs));
}

// A value that is too long gives nothing here, just like a malformed text; loop_interval throws
// for it instead.
std::optional<std::chrono::seconds> parse_interval(std::string_view text) {
  std::chrono::seconds secs{0};
  if (read_interval(text, secs) != IntervalText::Interval) return std::nullopt;
  return secs;
}

// A leading interval wins: "5m check build" gives 300 seconds and "check build". A lone "5m" has
// no prompt after it, so it becomes the prompt itself, every 600 seconds.
std::pair<std::chrono::seconds, std::string> parse_loop_args(std::string_view text) {
  const std::string_view t = platform::trim(text);
  auto [ws, ws_len] = find_whitespace(t);
  if (ws != std::string_view::npos) {
    const std::string_view first = t.substr(0, ws);
    const std::string_view rest = platform::trim(t.substr(ws + ws_len));
    if (!rest.empty())
      if (auto iv = loop_interval(first)) return {*iv, std::string(rest)};
  }

  constexpr std::string_view kEvery = " every ";
  std::optional<std::string_view> last_word;
  std::size_t last_at = 0;
  // The last " every " followed by an interval decides, so the word may also occur in the prompt:
  // "say every word every 2h" passes over "word" and gives 7200 seconds and "say every word".
  for (std::size_t pos = t.find(kEvery); pos != std::string_view::npos; pos = t.find(kEvery, pos + kEvery.size())) {
    const std::string_view word = first_word(t.substr(pos + kEvery.size()));
    std::chrono::seconds unused{0};
    // A word that is too long counts as a match as well, so that loop_interval below refuses it
    // instead of the default interval being used silently.
    if (read_interval(word, unused) != IntervalText::None) {
      last_word = word;
      last_at = pos;
    }
  }
  if (last_word) return {*loop_interval(*last_word), std::string(platform::trim(t.substr(0, last_at)))};
  return {kDefaultLoopInterval, std::string(t)};
}

std::string format_duration(std::uint64_t seconds) {
  if (seconds == 0) return "now";
  std::vector<std::string> parts;
  if (seconds >= 86400) parts.push_back(fmt::format("{}d", seconds / 86400));
  if (seconds % 86400 >= 3600) parts.push_back(fmt::format("{}h", (seconds % 86400) / 3600));
  if (seconds % 3600 >= 60) parts.push_back(fmt::format("{}m", (seconds % 3600) / 60));
  // Seconds appear only when there is no larger unit: 45 gives "45s", while 93784 gives "1d 2h 3m"
  // and leaves out the last 4 seconds.
  if (seconds % 60 != 0 && parts.empty()) parts.push_back(fmt::format("{}s", seconds % 60));
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace zuv::scheduler
