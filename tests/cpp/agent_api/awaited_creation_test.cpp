// Agents and sessions created on the workers while their MCP servers hold
// the handshake: every creation waits at once without a thread of its own,
// and an agent's servers are connected one after another, in configuration
// order. The servers are bash scripts over stdio that answer `initialize` only
// once a gate file exists. A blocking wait left on a worker aborts the test
// (ZUV_BLOCKING_CHECK=1).
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "cpp/agent_api/session_fixture.hpp"
#include "mcp/mcp.hpp"
#include "platform/runtime_test_seam.hpp"
#include "support/slow_model.hpp"

namespace zuv::session::test {
namespace {

using namespace std::chrono_literals;
using testing::process_threads;

// Arguments: its name, the gate file, the log where each start of its
// handshake notes whether the gate was "open" or "shut", and a FIFO that
// nobody writes to, on which `read -t` is a pause without a fork.
constexpr const char* kGatedServer = R"(name=$1 gate=$2 log=$3
exec 3<>"$4"
reply() { printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$1" "$2"; }
while IFS= read -r line; do
  [[ $line =~ \"id\":([0-9]+) ]] || continue
  id=${BASH_REMATCH[1]}
  [[ $line =~ \"method\":\"([^\"]*)\" ]] && method=${BASH_REMATCH[1]} || method=""
  case $method in
    initialize)
      if [[ -e $gate ]]; then echo "$name open" >> "$log"; else echo "$name shut" >> "$log"; fi
      until [[ -e $gate ]]; do read -r -t 0.05 -u 3 _; done
      [[ $line =~ \"protocolVersion\":\"([^\"]*)\" ]] && version=${BASH_REMATCH[1]}
      reply "$id" '{"protocolVersion":"'"$version"'","capabilities":{"tools":{}},"serverInfo":{"name":"gated","version":"1"}}' ;;
    tools/list)
      reply "$id" '{"tools":[{"name":"probe","description":"Answers","inputSchema":{"type":"object"}}]}' ;;
    *)
      printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"Method not found"}}\n' "$id" ;;
  esac
done
)";

class AwaitedCreation : public SessionTest {
 protected:
  static constexpr int kAgents = 30;
  TempWorkspace servers{"zuv-gated-mcp"};
  std::size_t before = 0;

  void SetUp() override {
    servers.write("server.sh", kGatedServer);
    ASSERT_EQ(::mkfifo((servers / "pause").c_str(), 0600), 0);
    // The workers are up before the count is taken.
    platform::test_seam::start_every_worker();
    before = process_threads();
  }

  mcp::McpServerConfig server(const std::string& name, const std::string& gate) const {
    mcp::McpServerConfig c;
    c.name = name;
    c.transport.value = mcp::McpTransportConfig::Stdio{
        "/bin/bash",
        {(servers / "server.sh").string(), name, (servers / gate).string(), (servers / "handshakes.log").string(),
         (servers / "pause").string()}};
    c.tool_timeout_secs = 600;
    return c;
  }

  std::string hcl_block(const mcp::McpServerConfig& c) const {
    const auto& stdio = std::get<mcp::McpTransportConfig::Stdio>(c.transport.value);
    std::string args;
    for (const auto& a : stdio.args) args += fmt::format("{}\"{}\"", args.empty() ? "" : ", ", a);
    return fmt::format("mcp_servers {{\n  name = \"{}\"\n  transport = \"stdio\"\n  command = \"{}\"\n"
                       "  args = [{}]\n  tool_timeout_secs = {}\n}}\n",
                       c.name, stdio.command, args, c.tool_timeout_secs);
  }

  // The servers whose handshake began with the gate in that state.
  std::multiset<std::string> handshakes(const std::string& state) const {
    std::multiset<std::string> names;
    std::ifstream in(servers / "handshakes.log");
    for (std::string name, seen; in >> name >> seen;)
      if (seen == state) names.insert(name);
    return names;
  }
  // The servers waiting at a shut gate, once `count` of them are.
  std::multiset<std::string> waiting(std::size_t count) const {
    const auto until = platform::Clock::now() + 120s;
    for (;;) {
      auto names = handshakes("shut");
      if (names.size() >= count || platform::Clock::now() > until) return names;
      std::this_thread::sleep_for(20ms);
    }
  }

  void open_gate(const std::string& gate) const { servers.write(gate, ""); }

  // The workers, the work pool and a few more: no thread per waiting creation.
  void expect_few_threads(std::size_t now) const {
    const auto& runtime = platform::Runtime::get();
    EXPECT_LE(now, before + runtime.work_threads() + 4)
        << "threads before: " << before << ", workers: " << runtime.core_threads();
  }
};

TEST_F(AwaitedCreation, AgentsAndSessionsWaitOnTheirServersWithoutAThreadEach) {
  // Each agent's first server waits at the gate; its second one is started
  // only once the first has connected, with the gate open.
  std::vector<platform::Task<std::shared_ptr<agent_api::Agent>>> creations;
  std::multiset<std::string> firsts, seconds;
  for (int i = 0; i < kAgents; ++i) {
    const std::string first = fmt::format("first{}", i), second = fmt::format("second{}", i);
    firsts.insert(first);
    seconds.insert(second);
    creations.push_back(platform::spawn(agent_api::Agent::create(
        hcl(false) + hcl_block(server(first, "agents.go")) + hcl_block(server(second, "agents.go")))));
  }
  EXPECT_EQ(waiting(kAgents), firsts) << "every agent waits on its first server, and only on it";
  expect_few_threads(process_threads());
  open_gate("agents.go");
  std::vector<std::shared_ptr<agent_api::Agent>> agents;
  for (auto& c : creations) agents.push_back(c.join());
  EXPECT_EQ(handshakes("open"), seconds);
  for (int i = 0; i < kAgents; ++i) {
    std::vector<std::string> tools;
    for (const auto& [name, tool] : agents[i]->mcp_tools()) tools.push_back(name + "/" + tool->name);
    EXPECT_EQ(tools, (std::vector<std::string>{fmt::format("first{}/probe", i), fmt::format("second{}/probe", i)}));
  }

  // A session's own server joins its agent's while the session is made.
  std::vector<platform::Task<std::shared_ptr<AgentSession>>> openings;
  std::multiset<std::string> own = firsts;
  for (int i = 0; i < kAgents; ++i) {
    agent_api::SessionOptions options = permissive();
    options.mcp_manager = std::make_shared<mcp::McpManager>();
    options.mcp_manager->register_server(server(fmt::format("own{}", i), "sessions.go"));
    own.insert(fmt::format("own{}", i));
    openings.push_back(platform::spawn(agents[i]->session(ws.str(), std::move(options))));
  }
  EXPECT_EQ(waiting(2 * kAgents), own);
  expect_few_threads(process_threads());
  open_gate("sessions.go");
  for (int i = 0; i < kAgents; ++i) {
    openings[i].join();
    EXPECT_TRUE(agents[i]->global_mcp->get_status().at(fmt::format("own{}", i)).connected);
  }
}

}  // namespace
}  // namespace zuv::session::test
