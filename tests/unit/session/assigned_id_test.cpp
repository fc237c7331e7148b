// The identifier given to a client that connects with an empty one: the
// plain "client_N" while it is free, else the first free "client_N_K", so
// that nobody who chose such a name loses its connection or its session.
// Records without sockets: N is then 65535 (the invalid socket, -1).
#include "session/assigned_id.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "handlers/dispatch.h"
#include "net/client.h"
#include "net/client_ids.h"
#include "routing/membership.h"
#include "session/session.h"

namespace bvm {
namespace {

using bytes = std::vector<uint8_t>;

// A level 4 CONNECT with this identifier.
bytes connect_packet(const std::string& id, bool clean) {
  bytes body = {0x00, 0x04, 'M',  'Q',
                'T',  'T',  0x04, static_cast<uint8_t>(clean ? 0x02 : 0x00),
                0x00, 0x3C, 0x00, static_cast<uint8_t>(id.size())};
  body.insert(body.end(), id.begin(), id.end());
  bytes packet = {0x10, static_cast<uint8_t>(body.size())};
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// A socketless record that has sent its CONNECT.
std::unique_ptr<mqtt_client> connected(const std::string& id, bool clean) REQUIRES(s_mutex) {
  auto c = std::make_unique<mqtt_client>();
  bytes p = connect_packet(id, clean);
  size_t consumed = 0;
  EXPECT_EQ(process_single_mqtt_packet(c.get(), p.data(), p.size(), &consumed), 1) << id;
  EXPECT_EQ(c->connected, 1) << id;
  return c;
}

// Its connection ends; a persistent session stays stored.
void disconnect(mqtt_client* c) REQUIRES(s_mutex) {
  session_detach(c);
  client_ids_remove(c);
}

struct holder {
  std::string id;
  bool stays_connected;  // else only its persistent session is stored
};

struct assigned_case {
  const char* what;
  std::vector<holder> holders;
  const char* assigned;
};

TEST(AssignedClientId, NeverTakesAnotherConnectionOrSessionOver) {
  const assigned_case cases[] = {
      {"free", {}, "client_65535"},
      {"held by a connected client", {{"client_65535", true}}, "client_65535_2"},
      {"held by a stored session", {{"client_65535", false}}, "client_65535_2"},
      {"the first variants held too",
       {{"client_65535", true}, {"client_65535_2", false}, {"client_65535_3", true}},
       "client_65535_4"},
      {"a gap among the variants",
       {{"client_65535", false}, {"client_65535_3", true}},
       "client_65535_2"},
      {"look-alikes are not variants",
       {{"client_65535", true}, {"client_65535_02", true}, {"client_655351", false}},
       "client_65535_2"},
      {"another number's form is no hindrance", {{"client_7", true}}, "client_65535"},
  };
  lock_guard lock(s_mutex);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    std::vector<std::unique_ptr<mqtt_client>> holders;
    for (const auto& h : tc.holders) {
      holders.push_back(connected(h.id, h.stays_connected));
      if (!h.stays_connected) disconnect(holders.back().get());
    }
    auto newcomer = connected("", true);
    EXPECT_STREQ(newcomer->client_id, tc.assigned);
    for (size_t i = 0; i < holders.size(); ++i) {
      const holder& h = tc.holders[i];
      EXPECT_STREQ(holders[i]->client_id, h.id.c_str());
      if (h.stays_connected) {
        EXPECT_EQ(holders[i]->closing, 0) << h.id << " was taken over";
      } else {
        EXPECT_NE(session_find(h.id.c_str()), nullptr) << h.id << "'s session is gone";
      }
    }
    disconnect(newcomer.get());
    for (auto& c : holders) disconnect(c.get());
    session_clear_all();
  }
}

}  // namespace
}  // namespace bvm
