#pragma once
// A team: a named set of members with roles (lead, worker, reviewer), its
// settings, one shared task board and a bounded message channel per member
// (made and closed here, used by nothing else). Not synchronized itself:
// changing members needs exclusive access; the board has its own lock.
//
// Module team: agent teams: the task board, the team and its runner.
// May use: base, prompts, platform and common.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/channel.hpp"
#include "team/board.hpp"

namespace zuv::agent_teams {

enum class TeamRole { Lead, Worker, Reviewer };

// "lead", "worker" or "reviewer".
const char* role_text(TeamRole role);
// Exactly one of the three texts; nullopt for anything else (case matters).
std::optional<TeamRole> parse_role(std::string_view text);

struct TeamConfig {
  std::uint64_t max_tasks = 50;         // kept and shown; the board's capacity stays 50
  std::uint64_t channel_buffer = 128;   // room of each member's channel; at least 1
  std::uint64_t max_rounds = 10;        // rounds of a run, idle polls and reviewer passes
  std::uint64_t poll_interval_ms = 200;  // pause of an idle worker or reviewer
};

struct TeamMember {
  std::string id;
  TeamRole role = TeamRole::Worker;
};

// The element of the member channels.
struct TeamMessage {
  std::string from;
  std::string to;
  std::string content;
  std::optional<std::string> task_id;
};

class AgentTeam {
 public:
  // No members and a new empty board. Throws CodeError::config
  // "channel_buffer must be at least 1" for a zero channel_buffer.
  AgentTeam(std::string name, TeamConfig config);

  // Records the member with a fresh channel; an existing member of that id is
  // replaced, its old channel closed.
  void add_member(const std::string& id, TeamRole role);
  // Removes the member and its channel; false when there was none.
  bool remove_member(const std::string& id);
  // The members with that role (in id order, which callers must not rely on).
  std::vector<TeamMember> members_by_role(TeamRole role) const;
  bool has_member(const std::string& id) const { return members_.count(id) > 0; }

  const std::string& name() const { return name_; }
  std::size_t member_count() const { return members_.size(); }
  const TeamConfig& config() const { return config_; }
  const std::shared_ptr<TeamTaskBoard>& task_board() const { return board_; }

 private:
  std::string name_;
  std::map<std::string, TeamMember> members_;
  std::shared_ptr<TeamTaskBoard> board_;
  std::map<std::string, platform::Sender<TeamMessage>> senders_;
  std::map<std::string, platform::Receiver<TeamMessage>> receivers_;
  TeamConfig config_;
};

}  // namespace zuv::agent_teams
