/*
 * Hands each lane event to the one installed Instruments object. install() publishes that object
 * through an atomic pointer, and the record functions load the pointer and do nothing while it is
 * null.
 */
#include "lane/telemetry.hpp"

#include <atomic>
#include <mutex>

namespace zuv_lane::telemetry {

namespace {
// Set once and never released, so readers need no lock.
std::atomic<Instruments*> g_instruments{nullptr};
std::mutex g_install_mu;
}  // namespace

bool install(std::shared_ptr<Instruments> instruments) {
  std::lock_guard lk(g_install_mu);
  if (g_instruments.load() || !instruments) return false;
  // The static shared_ptr owns the object, and it is filled before the raw pointer is stored, so a
  // reader that sees the pointer sees a finished object.
  static std::shared_ptr<Instruments> keep;
  keep = std::move(instruments);
  g_instruments.store(keep.get());
  return true;
}

void record_submit(const std::string& lane) {
  if (auto* i = g_instruments.load(std::memory_order_acquire)) i->submitted(lane);
}
void record_complete(const std::string& lane, double seconds) {
  if (auto* i = g_instruments.load(std::memory_order_acquire)) i->completed(lane, seconds);
}
void record_failure(const std::string& lane) {
  if (auto* i = g_instruments.load(std::memory_order_acquire)) i->failed(lane);
}

}  // namespace zuv_lane::telemetry
