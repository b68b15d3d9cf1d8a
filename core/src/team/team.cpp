// Team membership and the member channels.
#include "team/team.hpp"

#include "base/base.hpp"

namespace zuv::agent_teams {

const char* role_text(TeamRole role) {
  switch (role) {
    case TeamRole::Lead: return "lead";
    case TeamRole::Worker: return "worker";
    case TeamRole::Reviewer: return "reviewer";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer; it then reads
  // as a worker.
  return "worker";
}

// Compares against role_text, so the accepted spellings follow that switch. A new role must also
// be added to this list, or its text parses to nullopt.
std::optional<TeamRole> parse_role(std::string_view text) {
  for (TeamRole r : {TeamRole::Lead, TeamRole::Worker, TeamRole::Reviewer})
    if (text == role_text(r)) return r;
  return std::nullopt;
}

AgentTeam::AgentTeam(std::string name, TeamConfig config)
    : name_(std::move(name)), board_(std::make_shared<TeamTaskBoard>()), config_(config) {
  // A channel without room could never take a message.
  if (config_.channel_buffer == 0) throw CodeError::config("channel_buffer must be at least 1");
}

// The three maps share one key set: each id gets its member, sender and receiver together, and
// remove_member erases all three. Assigning over an existing id destroys the old channel ends.
void AgentTeam::add_member(const std::string& id, TeamRole role) {
  auto [tx, rx] = platform::channel<TeamMessage>(config_.channel_buffer);
  members_.insert_or_assign(id, TeamMember{id, role});
  senders_.insert_or_assign(id, std::move(tx));
  receivers_.insert_or_assign(id, std::move(rx));
}

bool AgentTeam::remove_member(const std::string& id) {
  senders_.erase(id);
  receivers_.erase(id);
  return members_.erase(id) > 0;
}

std::vector<TeamMember> AgentTeam::members_by_role(TeamRole role) const {
  std::vector<TeamMember> out;
  for (const auto& [id, member] : members_)
    if (member.role == role) out.push_back(member);
  return out;
}

}  // namespace zuv::agent_teams
