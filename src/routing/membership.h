// The changes to the lists the fan-out's index mirrors (routing/route_index.h):
// client records linked into and out of s_clients and freed, sessions
// created, freed, bound to a client and detached from it. Each one tells the
// index what it touched (routing/routing_change.h), so these live here, with
// the index, and the layers below keep the records themselves: net/ the
// client record and its I/O, session/ the session and its queue.
#pragma once

#include "state/state.h"

namespace bvm {

struct mqtt_client;
struct mqtt_session;

// Inserts at the head of s_clients, with the next accept serial.
void client_list_insert(mqtt_client* c) noexcept REQUIRES(s_mutex);
// Unlinks c from s_clients (no-op if absent).
void client_list_unlink(mqtt_client* c) noexcept REQUIRES(s_mutex);
// The records in s_clients, counted as they are linked and unlinked.
int client_count() noexcept REQUIRES(s_mutex);
// Closes the socket and frees the record with its subscriptions; the will
// and the session are handlers/client_end.h's to settle first. The caller
// has unlinked it.
void client_destroy(mqtt_client* c) noexcept REQUIRES(s_mutex);

// A new detached session at the head of s_sessions, after evicting the
// least recently seen detached session when the limit is reached; null when
// memory is short.
mqtt_session* session_create(const char* client_id) noexcept REQUIRES(s_mutex);
// Unlinks and frees a session with its subscriptions and queue.
void session_destroy(mqtt_session* s) noexcept REQUIRES(s_mutex);
// Binds a session to a client for a resume or a new persistent connection.
void session_attach(mqtt_session* s, mqtt_client* c) noexcept REQUIRES(s_mutex);
// Unbinds a client from its session, giving the subscriptions back.
void session_detach(mqtt_client* c) noexcept REQUIRES(s_mutex);
// Destroys every session.
void session_clear_all() noexcept REQUIRES(s_mutex);

}  // namespace bvm
