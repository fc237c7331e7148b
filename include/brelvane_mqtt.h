/*
 * brelvane-mqtt: an MQTT broker that runs inside the host's process.
 *
 * One loaded copy of the library is one broker. The host starts it with
 * mqtt_broker_start(), publishes into it with mqtt_publish(), watches it
 * through the JSON reports and stops it with mqtt_broker_stop(). The broker
 * serves MQTT 3.1.1 and 5.0 over TCP and, optionally, over WebSocket.
 *
 * Conventions
 *  1. Calls that can fail return 0 on success and -1 on failure. The reason
 *     is then readable through mqtt_last_error(). Only mqtt_broker_start()
 *     clears that text; storage warnings and a few protocol events also
 *     overwrite it.
 *  2. Every text returned by the library is owned by the library. It stays
 *     valid until the next call of the same function (the version text for
 *     the life of the library). Copy it if you need it longer; never free it.
 *  3. All calls may come from any host thread. A host that calls one report
 *     function from several threads at once must serialise those calls,
 *     since each call replaces the text the previous one returned.
 *  4. State that lives as long as the library is loaded: retained messages,
 *     persistent sessions, the message history, the traffic counters and the
 *     storage settings. Connected clients end with a stop.
 *  5. JSON reports are compact (no white space) with keys in a fixed order.
 *     An array report that cannot be built is returned as "[]".
 */
#ifndef BRELVANE_MQTT_H
#define BRELVANE_MQTT_H

#include <stddef.h>
#include <stdint.h>

#if defined(BV_BUILDING_LIBRARY) && defined(__GNUC__)
#define BV_EXPORT __attribute__((visibility("default")))
#else
#define BV_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lifecycle --------------------------------------------------------- */

/* Starts the broker: MQTT over TCP on tcp_port (1883 when tcp_port < 1) and,
 * when ws_port > 0, MQTT over WebSocket on ws_port; both on all IPv4
 * addresses (unless brelvane_configure set the listeners). auth_json is
 * NULL, "" or a user list, either
 *   [{"username":"u","password":"p"}, ...]   or   {"users":[...]};
 * an empty list lets every client in. Returns 0 when running, -1 on failure
 * (the broker then stays stopped). Starting a running broker returns 0, sets
 * the last error to "Broker is already running" and changes nothing else.
 * A WebSocket port that cannot be opened does not fail the start. */
BV_EXPORT int mqtt_broker_start(int tcp_port, int ws_port, const char* auth_json);

/* Stops the broker: closes the listeners and every connection (no will is
 * published), waits for the network thread, then runs the storage shut-down.
 * Always returns 0; stopping a stopped broker does nothing. */
BV_EXPORT int mqtt_broker_stop(void);

/* 1 while the broker runs, else 0. Takes no lock. */
BV_EXPORT int mqtt_broker_status(void);

/* The library version, "1.4.2". Valid for the life of the library. */
BV_EXPORT const char* mqtt_version(void);

/* The last error or warning text (empty when there is none), as it stands at
 * the call. The text is a copy owned by the library for the calling thread:
 * it stays valid until the same thread calls mqtt_last_error() again. */
BV_EXPORT const char* mqtt_last_error(void);

/* ---- Publishing -------------------------------------------------------- */

/* Publishes payload (a NUL-terminated text, NULL for an empty payload) on
 * topic as the publisher "broker", with QoS qos (0, 1 or 2 offered) and the
 * RETAIN flag when retain is non-zero. Works whether or not the broker runs:
 * the message always reaches the history, the retained store and the queues
 * of persistent sessions. Returns 0, or -1 with "Invalid topic name" for a
 * NULL or empty topic and "Invalid QoS" for a qos outside 0..2. Never blocks
 * on a slow subscriber. */
BV_EXPORT int mqtt_publish(const char* topic, const char* payload, int qos, int retain);

/* ---- Inspection -------------------------------------------------------- */

/* The newest routed messages (at most 500, or the configured history_size),
 * oldest first, as a JSON array of
 * {"id","topic","payload","qos","retain","client_id","timestamp"}. With
 * 0 < limit < count only the newest `limit` entries are returned. Ids only
 * grow, so a host tells new entries by id. Valid until the next call. */
BV_EXPORT const char* mqtt_poll_messages_json(int limit);

/* Topics that carry data: every retained message, then the messages of the
 * history whose topic has no retained message, as a JSON array of
 * {"topic","retained","payload","qos","last_updated"}. Valid until the next
 * call. */
BV_EXPORT const char* mqtt_get_topics_json(void);

/* Counters and settings as one JSON object (status, ports, clients, message
 * and byte counters, uptime, retained and session figures). Valid until the
 * next call. */
BV_EXPORT const char* mqtt_get_stats_json(void);

/* ---- Storage ----------------------------------------------------------- */

/* Sets the storage directory (UTF-8; NULL or "" turns storage off). Only
 * while the broker is stopped; at most 959 bytes. Returns 0 or -1. */
BV_EXPORT int mqtt_set_storage_dir(const char* dir);

/* Turns snapshots of retained messages and sessions on (non-zero) or off.
 * Only while the broker is stopped. Returns 0 or -1. */
BV_EXPORT int mqtt_set_persistence_enabled(int enabled);

/* Turns the daily message log on (non-zero) or off; takes effect at once
 * while storage is active. Always returns 0. */
BV_EXPORT int mqtt_set_log_enabled(int enabled);

/* Log retention in days, total log size in MiB and part size in MiB; a
 * negative argument keeps the current value, 0 means no limit. Always 0. */
BV_EXPORT int mqtt_set_log_limits(int retention_days, int max_total_mb, int max_file_mb);

/* Shifts the storage clock (log file days, retention, snapshot timing) by
 * the given number of seconds. For tests. */
BV_EXPORT void mqtt_debug_set_clock_offset(int64_t seconds);

/* Writes queued log records, sweeps old logs and writes both snapshot
 * files now. Returns 0, or -1 when storage is not active. */
BV_EXPORT int mqtt_storage_flush(void);

/* Empties the retained store, the persistent sessions and the message
 * history (files are not touched). Only while the broker is stopped.
 * Returns 0 or -1. */
BV_EXPORT int mqtt_reset_state(void);

/* Storage settings, counters and the latest warning as one JSON object.
 * Valid until the next call. */
BV_EXPORT const char* mqtt_get_storage_status_json(void);

/* ---- Extensions -------------------------------------------------------- */

/* Calls beyond the seventeen above, for hosts that need more than texts:
 * binary payloads, a history read that loses nothing, and a look at the
 * connected clients and sessions. They follow the conventions at the top of
 * this file; the seventeen calls behave the same whether or not a host uses
 * them. */

/* Publishes payload_len bytes of payload (zero bytes allowed; NULL only with
 * payload_len 0) on the topic_len bytes of topic, as the publisher "broker":
 * the same road as mqtt_publish (history, storage log, retained store,
 * persistent sessions, subscribers, total_published), with every byte kept.
 * The topic must be 1 to 65535 bytes of valid UTF-8 without a zero byte and
 * without '+' or '#'. Returns 0, or -1 with "Invalid topic name: <reason>",
 * "Invalid QoS" for a qos outside 0..2, "Invalid payload: NULL with a
 * non-zero length", or "Out of memory". Any thread; never blocks on a slow
 * subscriber. The library keeps no pointer to the arguments. */
BV_EXPORT int brelvane_publish(const void* topic, size_t topic_len, const void* payload,
                               size_t payload_len, int qos, int retain);

/* The history's messages with an id greater than after_id, oldest first, at
 * most `limit` of them (all when limit <= 0), as one JSON object
 *   {"first_id":F,"last_id":L,"missed":M,"messages":[{"id","topic",
 *    "payload" or "payload_b64","qos","retain","client_id","timestamp"}]}
 * F is the oldest id the history holds and L the newest id given so far
 * (0 before the first message; F = L + 1 while the history is empty). M counts
 * the messages after after_id that already left the history (500 entries
 * unless history_size is configured), so a host that passes the last id it
 * saw learns exactly how many it lost.
 * A payload that is valid UTF-8 without a zero byte is "payload"; any other
 * is "payload_b64" (standard Base64 with padding). The topic is shown whole;
 * topics and client ids replace invalid UTF-8 by U+FFFD. Built without
 * holding up the broker. The text is owned by the library and valid until
 * the next call of this function (callers on several threads must serialise
 * their calls); "{}" when memory is short. */
BV_EXPORT const char* brelvane_history_since(int64_t after_id, int limit);

/* The connected clients (CONNECT accepted, not closing), newest first, as a
 * JSON array of {"client_id","username","address","port","transport" ("tcp"
 * or "ws"),"protocol_level","keep_alive","connected_since" (wall-clock
 * seconds),"bytes_in","bytes_out" (bytes received, and taken by the socket,
 * on this connection),"messages_in","messages_out" (PUBLISH packets received,
 * and handed to its output),"pending_output" (bytes the socket has not taken),
 * "subscriptions":[{"filter","qos"}]}. "address" is the peer's numeric
 * address ("" with port 0 if it cannot be read). Owned by the library, valid
 * until the next call of this function; "[]" when memory is short. */
BV_EXPORT const char* brelvane_clients_json(void);

/* The persistent sessions, newest first, as a JSON array of {"client_id",
 * "connected","subscriptions":[{"filter","qos"}],"queued","queued_bytes",
 * "dropped" (messages lost to the queue limits since the session was made),
 * "last_seen" (wall-clock seconds of the last attach or detach)}; a session
 * that expires after its client left (a level 5 Session Expiry Interval in
 * full protocol mode) ends with "expiry_interval" (seconds) and, while its
 * client is away, "expires_at" (wall-clock seconds). Owned by the library,
 * valid until the next call of this function; "[]" when memory is short. */
BV_EXPORT const char* brelvane_sessions_json(void);

/* Ends the connection of the connected client with this identifier as a
 * broken connection ends: within one turn of the network loop, its pending
 * output is written as far as the socket takes it, the socket is closed
 * without a DISCONNECT, its will IS published, and a persistent session is
 * kept (detached, queueing). Returns 0 when the client was found (it is gone
 * shortly after, not necessarily at the return), -1 with "No such client"
 * otherwise. Any thread. */
BV_EXPORT int brelvane_disconnect_client(const char* client_id);

/* Removes the retained message of this topic (compared as the store keeps
 * it: its first 255 bytes) and marks the store for the next snapshot.
 * Subscribers are not told. Returns 0, or -1 with "No retained message on
 * that topic". Any thread, running broker or not. */
BV_EXPORT int brelvane_delete_retained(const char* topic);

/* Discards the persistent session of this client identifier while its
 * client is not connected: its subscriptions and queued messages are
 * dropped and the sessions are marked for the next snapshot, as a clean
 * connection with that identifier would discard it. Returns 0, or -1 with
 * "No such session" or "Session in use: its client is connected" (nothing
 * changes; brelvane_disconnect_client ends the connection, and the session
 * can be discarded once it is detached). Any thread, running broker or
 * not. */
BV_EXPORT int brelvane_discard_session(const char* client_id);

/* The retained messages, newest first, as a JSON array of {"topic",
 * "payload" or "payload_b64","bytes" (payload size),"qos" (as offered by the
 * publish that stored it),"last_updated" (wall-clock seconds)}. Unlike the
 * topics report, every payload byte is kept: valid UTF-8 without a zero byte
 * is "payload", anything else "payload_b64" (standard Base64 with padding).
 * Topics replace invalid UTF-8 by U+FFFD. Built without holding up the
 * broker. Owned by the library, valid until the next call of this function;
 * "[]" when memory is short. */
BV_EXPORT const char* brelvane_retained_json(void);

/* Counters that only grow while the library is loaded (across stops and
 * starts), for metrics, as one JSON object:
 *   {"messages_delivered" (PUBLISH packets handed to connections: routed
 *    copies, retained messages sent at SUBSCRIBE, session queues replayed),
 *    "connections_accepted" (CONNECTs accepted),
 *    "connections_refused":{"bad_credentials","bad_client_id",
 *     "unsupported_protocol","server_full" (closed at the accept)},
 *    "disconnections":{"clean","keep_alive","protocol_error",
 *     "slow_consumer","taken_over","connection_lost","host","broker_stop"}
 *     (connected clients that ended, by the reasons of the disconnected
 *     event), "session_dropped" (as in the stats),
 *    "retained_messages","retained_bytes" (the store now: its entries and
 *     their payload bytes), "pending_connects_closed" (with an admission
 *     limit only: sockets without a CONNECT closed to make room),
 *    "publish_rate_pauses","publish_rate_paused_ms" (with a publish rate
 *     limit only), "subscribe_filters_refused" (full protocol mode with
 *     max_filters_per_subscribe only), "auth_failures_refused" (with
 *     max_auth_failures_per_address only)}.
 * Owned by the library, valid until the next call of this function; "{}"
 * when memory is short. */
BV_EXPORT const char* brelvane_counters_json(void);

/* ---- Extensions: configuration ---------------------------------------- */

/* Configures the next starts, as one JSON object (the same form as the user
 * list, so bindings and config files pass it through unchanged). Only while
 * the broker is stopped. NULL or "" returns every setting to its default;
 * otherwise the keys given replace their settings and the others return to
 * their defaults (a whole configuration each time, never a patch). Every
 * default is the behaviour of a broker that was never configured. The
 * limits apply from the call on (host publishes while stopped included);
 * the listeners at the next start.
 *
 *   "listeners"        [{"transport":"tcp"|"ws","address":"...","port":N}]
 *                      absent or null: the start's ports on every IPv4
 *                      address, a WebSocket port that cannot be opened does
 *                      not fail the start. Present (1 to 16 entries): exactly
 *                      these sockets. "address" is an IPv4 or IPv6 literal
 *                      ("0.0.0.0", "::", "127.0.0.1", "::1"); IPv6 sockets
 *                      are IPv6 only, so "::" and "0.0.0.0" can share a port.
 *                      "port" 0..65535, 0 binds any free port; an absent
 *                      "port" takes the start's argument for that transport
 *                      (tcp: 1883 when tcp_port < 1; ws: the start fails when
 *                      ws_port < 1). Any listener that cannot be opened fails
 *                      the start ("Cannot listen on [::1]:1883 (ws): Address
 *                      already in use") and nothing stays open. The stats
 *                      report's tcp_port and ws_port then show the first
 *                      bound port of each transport.
 *                      A listener with a "tls" object speaks TLS: MQTT over
 *                      TLS on "tcp", secure WebSocket (wss) on "ws":
 *     "cert"           PEM certificate chain (server first); required
 *     "key"            PEM private key of it; required
 *     "ca"             PEM CAs client certificates must chain to; required
 *                      unless "client_certificates" is "none"
 *     "client_certificates"  "none" (default): not asked for; "optional":
 *                      asked for, a client without one is let in, one with
 *                      a bad one (expired, another CA) fails the handshake;
 *                      "required": a client without a valid one fails it
 *     "use_identity_as_username"  false (default); true: the subject CN of
 *                      the verified client certificate is the client's user
 *                      name (for the access rules and the reports) in place
 *                      of the CONNECT's, and no password is asked for; a
 *                      client without one is refused as not authorised.
 *                      Needs "client_certificates" "optional" or "required"
 *     "min_version"    "1.2" (default) or "1.3"
 *     "ciphers"        TLS 1.2 cipher list in OpenSSL's syntax; "" (default):
 *                      ECDHE with AES-GCM or ChaCha20-Poly1305 only
 *     "ciphersuites"   TLS 1.3 suites in OpenSSL's syntax; "": its defaults
 *     "alpn"           [] (default) or protocol names offered, preferred
 *                      first (["mqtt"]); a client offering others fails
 *                      The files are read by this call (and again by
 *                      brelvane_reload_tls): a missing or unreadable file,
 *                      a key that does not match its certificate or a CA
 *                      file without a certificate is refused, naming the key
 *                      ("listeners[1].tls.key: the private key ... does not
 *                      belong to the certificate"). A failed handshake
 *                      closes the connection (CONNECT_REFUSED event, reason
 *                      "tls_failed"); the handshake counts toward
 *                      "connect_timeout_ms".
 *   key                        default   range
 *   "max_clients"              1020      1..1000000 connections at once; one
 *                                        more is closed at accept. The
 *                                        library never changes the process's
 *                                        RLIMIT_NOFILE: a start whose limit
 *                                        exceeds it succeeds with a warning
 *                                        in the last error.
 *   "connect_timeout_ms"       10000     100..3600000 accept to CONNECT
 *   "max_packet_size"          1048576   64..268435455 largest Remaining
 *                                        Length accepted (the packet after
 *                                        its fixed header); larger closes the
 *                                        connection
 *   "max_client_output"        8388608   1024..4294967296 pending output
 *                                        before a client is cut off as a
 *                                        slow consumer
 *   "max_retained_messages"    0         0..100000000 retained topics (0: no
 *                                        limit); a new topic past it is not
 *                                        stored (the message is still routed)
 *   "max_retained_bytes"       0         0..2^40 retained payload bytes (0: no
 *                                        limit); a new topic or replacement
 *                                        past it is not stored (the old
 *                                        message stays)
 *   "max_subscriptions_per_client" 0     0..1000000 filters per client (0: no
 *                                        limit); a new filter past it gets
 *                                        the SUBACK failure code 0x80
 *   "max_filters_per_subscribe" 0        0..1000000 filters one SUBSCRIBE or
 *                                        UNSUBSCRIBE may name in full
 *                                        protocol mode (0: no limit); a
 *                                        request with more ends the
 *                                        connection before any filter is
 *                                        handled (level 5: DISCONNECT 0x97)
 *   "max_publish_rate"         0         0..1000000000 PUBLISH packets one
 *                                        connection may send per second, a
 *                                        bucket of one second's worth (0: no
 *                                        limit); a client past it is slowed
 *                                        by leaving its socket unread until
 *                                        the bucket refills, never refused
 *   "max_publish_bytes_rate"   0         0..2^40 the same for PUBLISH bytes
 *   "max_auth_failures_per_address"
 *                              0         0..1000000 failed password checks
 *                                        one source address may have within
 *                                        the window (0: no limit); past them
 *                                        a CONNECT from there with a user
 *                                        name or password is refused
 *                                        unchecked (level 5: CONNACK 0x87)
 *                                        until the window ends
 *   "auth_failure_window_ms"   60000     1000..86400000 that window, opened
 *                                        by the address's first failure
 *   "tls_handshake_threads"    2         0..64 threads that run the TLS
 *                                        handshakes of TLS listeners'
 *                                        clients (started with the first
 *                                        one); 0: the network thread runs
 *                                        them
 *   "max_sessions"             10000     1..1000000 persistent sessions
 *   "max_queued_messages"      1000      1..1000000 messages queued per session
 *   "max_queued_bytes"         4194304   1..4294967296 payload bytes queued
 *                                        per session
 *   "history_size"             500       1..1000000 messages the history
 *                                        keeps (and the poll returns at most)
 *   "websocket_path"           ""        "" accepts every path; else a path
 *                                        ("/mqtt": "/" then visible ASCII
 *                                        without '"', '\', '?', '#', at most
 *                                        255 bytes), and a request for
 *                                        another path (its target up to a
 *                                        '?') gets HTTP 404 and is closed
 *   "password_file"            ""        a user file as mosquitto_passwd
 *                                        writes it ($7$ or $6$ hashes), read
 *                                        at every start; "" for none. With
 *                                        one, it is the user list: a client
 *                                        that gives a user name must give its
 *                                        password (compared whole), and the
 *                                        start's auth_json must be NULL or ""
 *   "acl_file"                 ""        access rules in mosquitto's acl_file
 *                                        form, read at every start; "" for
 *                                        none (every topic is open to all)
 *   "allow_anonymous"          true      false refuses a client without a
 *                                        user name (or with an empty one)
 *   A missing or unreadable file, or one with a line that cannot be read,
 *   fails the start with "<key> <path>: line N: <reason>" and nothing
 *   starts; docs/security.md tells the rules and the hashing cost.
 *   "full_protocol"            false     true or false; true turns on the
 *                                        protocol features the default mode
 *                                        leaves out, QoS 2 first (inbound,
 *                                        outbound, in sessions); see
 *                                        docs/protocol.md
 *   "receive_size"             8192      8192..1048576 most bytes one receive
 *                                        takes from a client's socket over
 *                                        plain TCP (TLS and WebSocket: 8192);
 *                                        larger means fewer system calls for
 *                                        clients that send in bulk, and up to
 *                                        twice this held by a client left
 *                                        with part of a packet
 *   "listen_backlog"           0         0..65535 connections each listener
 *                                        holds until accepted (0: 128 for
 *                                        TCP, 64 for WebSocket; the kernel
 *                                        caps it at net.core.somaxconn)
 *   "sys_interval"             0         0..86400 seconds between two
 *                                        publications of the broker's status
 *                                        topics ($SYS/broker/...: clients,
 *                                        messages, bytes, load averages;
 *                                        docs/embedding.md lists them); 0:
 *                                        none. While on, "$SYS" and the
 *                                        topics below it are the broker's:
 *                                        clients' publishes and wills there
 *                                        are dropped as the access rules
 *                                        drop a refused one, and the topics
 *                                        never reach the history, the
 *                                        storage log, the retained store,
 *                                        the host's events or a bridge
 *   "max_pending_connects"     0         0..1000000 sockets accepted and not
 *                                        yet past their CONNECT, at most (0:
 *                                        no limit); at the limit the oldest
 *                                        such socket (the oldest silent one
 *                                        if any) is closed to make room for
 *                                        the newcomer
 *   "max_pending_connects_per_address"
 *                              0         0..1000000 the same, for the
 *                                        sockets of one source address.
 *                                        With either set, a broker at
 *                                        max_clients closes its oldest such
 *                                        socket rather than turn a newcomer
 *                                        away, and the counters report
 *                                        "pending_connects_closed"
 *
 * Returns 0, or -1 with "Broker is running: stop it before configuring",
 * "Invalid configuration: not valid JSON", "Invalid configuration: must be
 * a JSON object" or "Invalid configuration: <key>: <reason>" (unknown keys,
 * keys given twice, wrong types and values out of range are refused; a
 * listener's key reads like "listeners[1].port"; nothing changes on a
 * refusal). */
BV_EXPORT int brelvane_configure(const char* config_json);

/* The configuration in force, every key with its value (defaults included,
 * "listeners" null when none are configured, a TLS listener with its "tls"
 * object whole: file paths, never their contents; "full_protocol" only when
 * true, "receive_size", "listen_backlog", "sys_interval",
 * "max_pending_connects", "max_pending_connects_per_address",
 * "max_filters_per_subscribe", "max_publish_rate", "max_publish_bytes_rate",
 * "max_auth_failures_per_address", "auth_failure_window_ms" and
 * "tls_handshake_threads" only when changed, so a broker
 * in the default
 * mode reports what it always did), in the
 * order above, then
 * "running" (true or false) and "bound_listeners" (as
 * brelvane_listeners_json). Owned by the library, valid until the next call
 * of this function; "{}" when memory is short. */
BV_EXPORT const char* brelvane_config_json(void);

/* The sockets the running broker listens on, in the order they were opened,
 * as a JSON array of {"transport":"tcp"|"ws","address":"127.0.0.1",
 * "port":40123} with the address and port actually bound (so a host that
 * asked for port 0 learns its port), and "tls":true after the port of a TLS
 * listener (only there); "[]" while stopped. Owned by the
 * library, valid until the next call of this function. */
BV_EXPORT const char* brelvane_listeners_json(void);

/* ---- Extensions: access control ---------------------------------------- */

/* Adds username to the password file in force, or gives an existing user a
 * new password (NULL counts as ""), hashed in the $7$ form; the file is
 * rewritten atomically (a temporary file renamed over it, keeping its
 * permissions; comments in it are not kept) before the change takes
 * effect, so a later start or reload keeps it. Clients already connected
 * stay connected. Returns 0, or -1 with "No password_file in force:
 * configure one and start the broker", "Invalid user: ..." (an empty name,
 * or one with ':', a line break or NUL) or "password_file <path>: cannot be
 * written: <reason>" (nothing changes). Any thread. */
BV_EXPORT int brelvane_set_user(const char* username, const char* password);

/* Removes username from the password file in force, written back as
 * brelvane_set_user does. Returns 0, or -1 with "No such user: <name>" or
 * the errors of brelvane_set_user. */
BV_EXPORT int brelvane_remove_user(const char* username);

/* Reads the configured password_file and acl_file again and puts them in
 * force at once (for every later CONNECT, publish and delivery, also to the
 * subscriptions already made). A file that is missing or has a bad line
 * keeps everything as it was and returns -1 with the reason ("acl_file
 * <path>: line 3: ..."). Returns 0 otherwise. Any thread. */
BV_EXPORT int brelvane_reload_security(void);

/* Puts the access rules of the text (acl_file form) in force at once, in
 * place of the acl_file's, until the next start or reload; NULL lifts every
 * rule (every topic open to all). Returns 0, or -1 with "Invalid access
 * rules: line N: <reason>" and nothing changes. Any thread. */
BV_EXPORT int brelvane_set_acl(const char* rules);

/* ---- Extensions: TLS ---------------------------------------------------- */

/* Reads the certificate, key and CA files of every TLS listener again (see
 * "tls" under brelvane_configure) and puts them in force for the handshakes
 * that start from now on; connections already made keep the certificates
 * they were made with. All listeners change or none: a file that is missing
 * or unreadable, or a key that does not match its certificate, keeps every
 * listener as it was and returns -1 with the reason
 * ("Invalid configuration: listeners[1].tls.key: ..."); without a TLS
 * listener it returns -1 with "No TLS listener configured". Returns 0
 * otherwise. Any thread, running broker or not. */
BV_EXPORT int brelvane_reload_tls(void);

/* ---- Extensions: events pushed to the host ----------------------------- */

/* Messages the broker routes (from clients, wills and host publishes) whose
 * topic matches a filter of the host's, and broker events the host selects,
 * go into one bounded queue in routing order. Nothing is queued, and nothing
 * costs, while the host has no filter and selects no event. When the queue
 * is full the OLDEST events are dropped; the next event delivered says how
 * many were lost before it. The queue, the filters and the callback live as
 * long as the library is loaded (across stops and starts). */

enum brelvane_event_kind {
  BRELVANE_EVENT_MESSAGE = 1,           /* a routed message matching a host filter */
  BRELVANE_EVENT_CONNECTED = 2,         /* CONNECT accepted */
  BRELVANE_EVENT_DISCONNECTED = 4,      /* a connected client ended; see reason */
  BRELVANE_EVENT_SUBSCRIBED = 8,        /* one filter granted (topic = filter) */
  BRELVANE_EVENT_UNSUBSCRIBED = 16,     /* one filter removed (topic = filter) */
  BRELVANE_EVENT_CONNECT_REFUSED = 32,  /* CONNECT refused; see reason */
  BRELVANE_EVENT_STORAGE_WARNING = 64,  /* payload = the warning text */
  BRELVANE_EVENT_CONNECT_REQUEST = 128, /* a CONNECT waits for brelvane_connect_decide */
  BRELVANE_EVENT_BRIDGE_UP = 256,       /* a bridge connected: client_id = its name,
                                         * address = the upstream in use */
  BRELVANE_EVENT_BRIDGE_DOWN = 512      /* a bridge lost its upstream or stopped:
                                         * client_id = its name, payload = why */
};

typedef struct brelvane_event {
  int kind;             /* one brelvane_event_kind */
  uint64_t dropped;     /* events lost (queue full) just before this one */
  int64_t timestamp_ms; /* wall clock, milliseconds since 1970 */
  int64_t message_id;   /* history id of a message event, else 0 */
  const char* topic;    /* message topic, or the (un)subscribed filter */
  size_t topic_len;
  const void* payload; /* message payload, or a storage warning text */
  size_t payload_len;
  int qos;               /* message QoS, or the granted QoS of a subscribe */
  int retain;            /* message RETAIN flag */
  const char* client_id; /* publishing client ("broker" for the host), or the client */
  size_t client_id_len;
  const char* username;  /* connected: "" without one */
  const char* address;   /* connected, refused: peer's numeric address */
  int port;              /* connected, refused: peer's port */
  const char* transport; /* connected, refused: "tcp" or "ws" */
  int protocol_level;    /* connected, refused: 4 (3.1.1) or 5 */
  const char* reason;    /* disconnected: "clean", "keep_alive",
                          * "protocol_error", "slow_consumer",
                          * "taken_over", "connect_deadline",
                          * "connection_lost", "host", "broker_stop";
                          * refused: "bad_credentials", "bad_client_id",
                          * "unsupported_protocol", "server_full",
                          * "host_refused", "decision_timeout",
                          * "tls_failed" (a TLS handshake that failed:
                          * no client id, protocol_level 0);
                          * "" otherwise */
  /* Connect request: the id to answer (0 for every other event), and the
   * subject of the client's verified certificate ("" without one). */
  uint64_t request_id;
  const char* certificate_subject;
} brelvane_event;
/* Every text is NUL-terminated as well, and a text an event does not carry
 * is "" (never NULL); topic, payload and client_id may hold zero bytes, so
 * use their lengths. Pointers of an event stay valid until the same thread
 * takes the next event (brelvane_events_next) or, in a callback, until the
 * callback returns. A message matching several host filters is queued once.
 * Disconnected is told only for a client whose CONNECT was accepted (so
 * "connect_deadline" is never given), before the will it publishes; refused
 * "server_full" carries no client id (the socket is closed at the accept). */

/* Adds / removes a host filter (an MQTT topic filter; "#" for every
 * message). Returns 0, or -1 with "Invalid topic filter" / "No such
 * filter". Any thread, running broker or not. */
BV_EXPORT int brelvane_events_subscribe(const char* filter);
BV_EXPORT int brelvane_events_unsubscribe(const char* filter);

/* Selects the broker events queued, as a mask of brelvane_event_kind values
 * (0, the default, selects none; BRELVANE_EVENT_MESSAGE is ignored, the
 * filters choose messages). Returns 0, or -1 with "Invalid event kinds" for
 * bits that name no kind. */
BV_EXPORT int brelvane_events_select(unsigned kinds);

/* Bounds the queue: at most max_events events and max_bytes bytes of
 * topics and payloads (0 keeps the current value; defaults 65536 events and
 * 64 MiB). Lower bounds drop the oldest events at once. The newest event is
 * kept even when it alone is over the byte bound. Returns 0, or -1 with
 * "Invalid queue limits" for max_events above 100000000. */
BV_EXPORT int brelvane_events_set_limits(size_t max_events, size_t max_bytes);

/* A file descriptor that is readable while events are pending, for poll,
 * epoll, asyncio or libuv. Owned by the library (never close it); the same
 * descriptor for the life of the library. Returns -1 on failure. */
BV_EXPORT int brelvane_events_fd(void);

/* Takes the oldest pending event into *out: returns 1, or 0 when none is
 * pending (the descriptor is then not readable). Any thread. */
BV_EXPORT int brelvane_events_next(brelvane_event* out);

/* Calls callback(event, user) for every event, in order, on a thread of the
 * library's own that holds no broker lock: the callback may call any library
 * function. NULL stops the thread (after the event in progress; from inside
 * the callback it stops when the callback returns). Called from another
 * thread, a change waits for the callback in progress to return; from inside
 * the callback, it takes effect when the callback returns. While a callback
 * is set, brelvane_events_next returns 0. Returns 0, or -1 with "Failed to
 * create event thread" (no callback is then set). */
typedef void (*brelvane_event_callback)(const brelvane_event* event, void* user);
BV_EXPORT int brelvane_events_set_callback(brelvane_event_callback callback, void* user);

/* ---- Extensions: host decisions on CONNECT ----------------------------- */

/* With the configuration key "connect_decisions" true, every CONNECT that
 * passes the packet checks and the built-in credentials (user list or
 * password_file, allow_anonymous) is held and a BRELVANE_EVENT_CONNECT_REQUEST
 * is queued; the setting asks for it, so it is not a kind to select
 * (brelvane_events_select refuses the bit). It carries request_id,
 * client_id, username and payload (the password, every byte; payload_len 0
 * without one), certificate_subject, address, port, transport and
 * protocol_level. Only that client waits: its later packets are kept unread
 * until the answer, and everyone else is served meanwhile. No answer within
 * "connect_decision_timeout_ms" (default 10000) refuses it as not authorised
 * (a refused event with reason "decision_timeout"). A refused client gets
 * its CONNACK and is closed without its will (reason "host_refused"). */

/* The answers; 3.1.1 clients get 4, 5 and 3 for the three refusals. */
#define BRELVANE_CONNECT_ALLOW 0
#define BRELVANE_CONNECT_REFUSE_BAD_CREDENTIALS 0x86
#define BRELVANE_CONNECT_REFUSE_NOT_AUTHORIZED 0x87
#define BRELVANE_CONNECT_REFUSE_SERVER_UNAVAILABLE 0x88

/* Answers a connect request: BRELVANE_CONNECT_ALLOW lets the client in (the
 * rest of the CONNECT then runs as usual: take-over, session, CONNACK), any
 * MQTT 5 CONNACK refusal code (0x80 to 0x9F as the protocol lists them)
 * refuses it with that code; a 3.1.1 client gets the nearest code of its
 * level (0x84: 1, 0x85: 2, 0x88, 0x89, 0x9C, 0x9D, 0x9F: 3, 0x86: 4, any
 * other: 5). Returns 0, or -1 with "Invalid connect decision" (nothing
 * changes) or "No such connect request" (already answered, timed out, the
 * client left, or the broker stopped). Any thread, callbacks included; the
 * network loop is woken to apply the answer. */
BV_EXPORT int brelvane_connect_decide(uint64_t request_id, int decision);

/* ---- Extensions: bridges to upstream brokers --------------------------- */

/* The bridges of the running broker (the "bridges" key of
 * brelvane_configure), in configuration order, as a JSON array of {"name",
 * "connected", "upstream" (the address in use, "" while down),
 * "messages_out", "bytes_out", "messages_in", "bytes_in" (payload bytes),
 * "queued_messages", "queued_bytes" (QoS 1 messages waiting to go up),
 * "dropped" (messages lost to a full queue, QoS 0 while down, or at
 * level 5 refused by the upstream or too large for it), "reconnects",
 * "protocol_level" (4 or 5), "tls" (true when the bridge uses TLS),
 * "tls_version" (negotiated, "" unless connected over TLS), "queue" ("disk"
 * in the storage directory's bridges/NAME/, "memory" without storage),
 * "last_error"}; "[]" while stopped. Owned by the library, valid until the
 * next call. */
BV_EXPORT const char* brelvane_bridges_json(void);

#ifdef __cplusplus
}
#endif

#endif /* BRELVANE_MQTT_H */
