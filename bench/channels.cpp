// Micro-benchmarks of the platform's channels and task spawning, as a baseline
// that later changes can be compared against.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/channel.hpp"
#include "platform/runtime.hpp"

namespace zp = zuv::platform;

// One round trip between two threads over two bounded channels of room 1.
static void BM_BoundedPingPong(benchmark::State& state) {
  auto [ping_tx, ping_rx] = zp::channel<int>(1);
  auto [pong_tx, pong_rx] = zp::channel<int>(1);
  std::thread echo([rx = std::move(ping_rx), tx = std::move(pong_tx)]() mutable {
    while (auto v = rx.recv()) tx.send(*v);
  });
  int i = 0;
  for (auto _ : state) {
    ping_tx.send(i++);
    benchmark::DoNotOptimize(pong_rx.recv());
  }
  { auto done = std::move(ping_tx); }
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundedPingPong)->UseRealTime();

// A producer thread filling a bounded channel as fast as the consumer drains it.
static void BM_BoundedThroughput(benchmark::State& state) {
  auto [tx, rx] = zp::channel<int>(static_cast<std::size_t>(state.range(0)));
  std::thread producer([tx = std::move(tx)] {
    int i = 0;
    while (tx.send(i++)) {
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(rx.recv());
  { auto done = std::move(rx); }  // the producer's next send fails
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoundedThroughput)->Arg(1)->Arg(16)->Arg(256)->UseRealTime();

// Send and receive on one thread: the cost of the channel itself, uncontended.
static void BM_UnboundedSendRecv(benchmark::State& state) {
  auto [tx, rx] = zp::unbounded_channel<int>();
  for (auto _ : state) {
    tx.send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnboundedSendRecv);

// One broadcast send read by every receiver (receivers on the sending thread).
static void BM_BroadcastFanOut(benchmark::State& state) {
  zp::BroadcastSender<int> tx(256);
  std::vector<zp::BroadcastReceiver<int>> rxs;
  for (int i = 0; i < state.range(0); ++i) rxs.push_back(tx.subscribe());
  for (auto _ : state) {
    tx.send(1);
    for (auto& rx : rxs) benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BroadcastFanOut)->Arg(1)->Arg(8);

// A broadcast receiver on another thread keeping up with a sender.
static void BM_BroadcastAcrossThreads(benchmark::State& state) {
  zp::BroadcastSender<int> tx(1024);
  auto [ack_tx, ack_rx] = zp::channel<int>(1);
  auto rx = tx.subscribe();
  std::thread reader([rx = std::move(rx), ack_tx = std::move(ack_tx)]() mutable {
    for (;;) {
      auto r = rx.recv();
      if (r.status == zp::RecvStatus::Closed) return;
      if (r && *r < 0) {
        ack_tx.send(0);
        return;
      }
    }
  });
  for (auto _ : state) tx.send(1);
  tx.send(-1);
  ack_rx.recv();
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastAcrossThreads)->UseRealTime();

static void BM_SpawnJoin(benchmark::State& state) {
  zp::Runtime::get();
  for (auto _ : state) benchmark::DoNotOptimize(zp::spawn([] { return 1; }).join());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnJoin)->UseRealTime();

// Sixteen tasks at once, collected in completion order.
static void BM_JoinSet16(benchmark::State& state) {
  zp::Runtime::get();
  for (auto _ : state) {
    zp::JoinSet<int> set;
    for (int i = 0; i < 16; ++i) set.spawn([i] { return i; });
    while (auto r = set.join_next()) benchmark::DoNotOptimize(*r);
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_JoinSet16)->UseRealTime();
