// The idle limit of every request to a model, streamed or not, against a
// loopback server that goes silent: before the head, after it, or before the
// connection is even accepted. The limit is made short through the test seam.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/http.hpp"
#include "support/http_send.hpp"
#include "support/http_server.hpp"
#include "support/idle_limit.hpp"
#include "test_util.hpp"

namespace zuv::llm {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 1000ms;

class IdleLimit : public ::testing::Test {
 protected:
  testing::ShortIdleLimit limit{kLimit};
};

// How a call ended: the error (kind and text with its causes) and how long it took.
struct Ending {
  std::optional<Error> error;
  Clock::duration took{};
};

// A streamed call's failure is its Failed event; one set up that fails throws.
Ending ending_of(LlmClient& client, bool streamed) {
  const History history{Message::user("hi")};
  Ending out;
  const auto start = Clock::now();
  try {
    if (!streamed) {
      llm_test::complete(client, history, std::nullopt, {});
    } else {
      auto got = llm_test::stream_all(client, history, std::nullopt, {});
      if (got.failure) {
        EXPECT_EQ(*got.failure, StreamFailure::Transport);
      }
      out.error = got.error;
    }
  } catch (const Error& e) {
    out.error = e;
  }
  out.took = Clock::now() - start;
  return out;
}

std::shared_ptr<LlmClient> provider(const std::string& name, const std::string& url) {
  if (name == "anthropic") return std::make_shared<AnthropicClient>(AnthropicClient("k", "m").with_base_url(url));
  return std::make_shared<OpenAiClient>(OpenAiClient("k", "m").with_base_url(url));
}

void expect_idle_timeout(const Ending& e) {
  ASSERT_TRUE(e.error) << "the call did not fail";
  EXPECT_EQ(e.error->kind(), ErrorKind::Timeout) << e.error->long_form();
  EXPECT_NE(e.error->long_form().find("no data received for 1s (idle time-out)"), std::string::npos)
      << e.error->long_form();
  EXPECT_GE(e.took, kLimit * 9 / 10);
  EXPECT_LT(e.took, 2 * kLimit);
}

// Both providers, streamed and not: a server that takes the request and
// answers nothing, and one that sends the head and then nothing. Each fails
// once, at the idle limit, and is not sent again.
TEST_F(IdleLimit, SilentServerEndsEveryProviderCallAtTheLimit) {
  for (const char* name : {"anthropic", "openai"}) {
    for (bool streamed : {false, true}) {
      for (bool head_first : {false, true}) {
        SCOPED_TRACE(std::string(name) + (streamed ? " streamed" : " plain") +
                     (head_first ? ", head then silence" : ", silent"));
        HttpServer server;
        const char* type = streamed ? "text/event-stream" : "application/json";
        server.enqueue(head_first ? Reply::chunked_head(200, {{"Content-Type", type}}).stall() : Reply().stall());
        auto client = provider(name, server.url());
        expect_idle_timeout(ending_of(*client, streamed));
        EXPECT_EQ(server.request_count(), 1u);
      }
    }
  }
}

// Silence counts from the last byte: a body that trickles in slower than the
// limit in all, but never stops for as long as the limit, is read whole.
TEST_F(IdleLimit, ABodyThatKeepsComingIsNotCutOff) {
  HttpServer server;
  const std::string body = R"({"id":"1","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},)"
                           R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";
  Reply reply = Reply::chunked_head(200, {{"Content-Type", "application/json"}});
  for (std::size_t at = 0; at < body.size(); at += body.size() / 4 + 1)
    reply.pause(400ms).chunk(std::string_view(body).substr(at, body.size() / 4 + 1));
  server.enqueue(std::move(reply.end_chunks()));
  auto client = provider("openai", server.url());
  EXPECT_EQ(llm_test::complete(*client, {Message::user("hi")}, std::nullopt, {}).text(), "ok");
}

// A listener whose queue is full takes no further connection: the client's
// connect never completes, and the idle limit ends that wait too.
TEST_F(IdleLimit, AConnectionThatNeverOpensEndsAtTheLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The one connection the queue holds, never accepted.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  platform::http::Client client;
  platform::http::Request req;
  req.url = url;
  Ending e;
  const auto start = Clock::now();
  try {
    testing::send_now(client, req);
  } catch (const platform::http::SendError& err) {
    e.error = err;
  }
  e.took = Clock::now() - start;
  expect_idle_timeout(e);
  // The provider client fails the same way, in its own words.
  e = ending_of(*provider("anthropic", url), false);
  expect_idle_timeout(e);
  EXPECT_NE(e.error->message().find("Failed to send request to " + url), std::string::npos) << e.error->message();
  ::close(filler);
  ::close(listener);
}

}  // namespace
}  // namespace zuv::llm
