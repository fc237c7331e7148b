/*
 * Defines the broker state declared in state.h with its starting values, and the routing
 * generation, which starts at 1 and only rises, by one per routing_changed() call.
 */
#include "state/state.h"

namespace bvm {

constinit mutex s_mutex;
mqtt_client* s_clients = nullptr;
int64_t s_bytes_in = 0;
int64_t s_bytes_out = 0;
int64_t s_total_received = 0;
int64_t s_total_published = 0;
int32_t s_tcp_port = 1883;
int32_t s_ws_port = 9001;
int64_t s_start_time = 0;
constinit std::atomic<int> s_broker_running{0};

namespace {
constinit std::atomic<uint64_t> g_routing_generation{1};
}  // namespace

void routing_changed() noexcept { g_routing_generation.fetch_add(1, std::memory_order_relaxed); }

uint64_t routing_generation() noexcept {
  return g_routing_generation.load(std::memory_order_relaxed);
}

}  // namespace bvm
