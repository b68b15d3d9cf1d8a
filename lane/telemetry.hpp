#pragma once
// Process-wide lane telemetry: submissions, completions, final failures and
// execution seconds, each with the lane id. Installed at most once; until
// then every record call does nothing (one atomic load).
#include <memory>
#include <string>

namespace zuv_lane::telemetry {

class Instruments {
 public:
  virtual ~Instruments() = default;
  virtual void submitted(const std::string& lane) = 0;
  virtual void completed(const std::string& lane, double seconds) = 0;
  virtual void failed(const std::string& lane) = 0;
};

// False when a group was installed before (the first one stays).
bool install(std::shared_ptr<Instruments> instruments);

void record_submit(const std::string& lane);
void record_complete(const std::string& lane, double seconds);
void record_failure(const std::string& lane);

}  // namespace zuv_lane::telemetry
