// TLS listeners in the loop, seen from the host and from an OpenSSL client:
// a failed handshake is told as a refused connection (and leaves the
// counters report as it was), large messages cross in both directions,
// a certificate names its client, and a TLS client that stops reading is
// cut off at the output bound as a plain one is. Handshakes run on worker
// threads: the loop serves others while they run, and a stop frees the
// ones in flight.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelvane_mqtt.h"
#include "integration/support/test_client.h"
#include "net/tls_handshakes.h"
#include "unit/net/tls_test_pki.h"

using namespace bvt;

namespace {

struct ssl_ctx_free {
  void operator()(SSL_CTX* p) const noexcept { SSL_CTX_free(p); }
};
struct ssl_free {
  void operator()(SSL* p) const noexcept { SSL_free(p); }
};

// A blocking TLS client over a test_client's socket.
class tls_peer {
 public:
  // Connects and completes the handshake, trusting ca; with cert (a path
  // without ".pem"/".key") it presents that certificate.
  bool open(int port, const std::string& ca, const std::string& cert = {}, int rcvbuf = 0) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), (ca + ".pem").c_str(), nullptr) != 1) {
      return false;
    }
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (!cert.empty() &&
        (SSL_CTX_use_certificate_file(ctx_.get(), (cert + ".pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx_.get(), (cert + ".key").c_str(), SSL_FILETYPE_PEM) != 1)) {
      return false;
    }
    if (!sock_.connect(port, rcvbuf)) return false;
    timeval tv{5, 0};
    ::setsockopt(sock_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), sock_.fd());
    SSL_set_tlsext_host_name(ssl_.get(), "localhost");
    return SSL_connect(ssl_.get()) == 1;
  }

  void send(const bytes& b) {
    size_t written = 0;
    ASSERT_EQ(SSL_write_ex(ssl_.get(), b.data(), b.size(), &written), 1);
    ASSERT_EQ(written, b.size());
  }

  bool read_exact(uint8_t* out, size_t n) {
    while (n > 0) {
      size_t got = 0;
      if (SSL_read_ex(ssl_.get(), out, n, &got) != 1) return false;
      out += got;
      n -= got;
    }
    return true;
  }

  // One whole packet (fixed header included); empty when the stream ended.
  bytes read_packet() {
    bytes p;
    auto read_n = [this](size_t n) {
      bytes got(n);
      return read_exact(got.data(), n) ? got : bytes();
    };
    if (!read_packet_from(read_n, &p)) return {};
    return p;
  }

 private:
  std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx_;
  std::unique_ptr<SSL, ssl_free> ssl_;
  test_client sock_;
};

// The first flight of a TLS client (its ClientHello), to send over a raw
// socket that then answers nothing.
bytes client_hello() {
  std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx(SSL_CTX_new(TLS_client_method()));
  std::unique_ptr<SSL, ssl_free> ssl(SSL_new(ctx.get()));
  SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_connect_state(ssl.get());
  (void)SSL_do_handshake(ssl.get());
  BIO* out = SSL_get_wbio(ssl.get());
  bytes hello(BIO_ctrl_pending(out));
  EXPECT_EQ(BIO_read(out, hello.data(), static_cast<int>(hello.size())),
            static_cast<int>(hello.size()));
  return hello;
}

struct taken_event {
  int kind = 0;
  std::string client_id, username, transport, reason, address;
  int protocol_level = -1;
};

bool wait_event(const std::function<bool(const taken_event&)>& pred, taken_event* found) {
  auto t0 = std::chrono::steady_clock::now();
  while (ms_since(t0) < 5000) {
    brelvane_event e;
    while (brelvane_events_next(&e) == 1) {
      taken_event t{e.kind,          std::string(e.client_id, e.client_id_len),
                    e.username,      e.transport,
                    e.reason,        e.address,
                    e.protocol_level};
      if (pred(t)) {
        *found = t;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TlsListener : public broker_test {
 protected:
  TlsListener() { auto_start_ = false; }

  // A plain listener on the start's port and a TLS one with these extra
  // members in its "tls" object; extra top-level keys after it.
  void start_with(const std::string& tls_extra, const std::string& top_extra = "") {
    tls_port_ = free_port();
    std::string config = R"({"listeners":[{"transport":"tcp","address":"127.0.0.1"},)"
                         R"({"transport":"tcp","address":"127.0.0.1","port":)" +
                         std::to_string(tls_port_) + R"(,"tls":{"cert":")" + pki_.server +
                         R"(.pem","key":")" + pki_.server + R"(.key")" + tls_extra + "}}]" +
                         top_extra + "}";
    ASSERT_EQ(brelvane_configure(config.c_str()), 0) << mqtt_last_error();
    ASSERT_EQ(start(), 0) << mqtt_last_error();
  }

  void TearDown() override {
    broker_test::TearDown();
    (void)brelvane_events_select(0);
    brelvane_event e;
    while (brelvane_events_next(&e) == 1) {
    }
    EXPECT_EQ(brelvane_configure(nullptr), 0);
  }

  bvm::test_pki::standard_pki pki_;
  int tls_port_ = 0;
};

TEST_F(TlsListener, FailedHandshakeIsARefusalOutsideTheCounters) {
  start_with("");
  const std::string counters_before = brelvane_counters_json();
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_CONNECT_REFUSED | BRELVANE_EVENT_DISCONNECTED),
            0);
  test_client garbage(tls_port_);
  garbage.send(connect_packet(opts("in-the-clear")));
  EXPECT_TRUE(garbage.closed_within(3000));
  taken_event t;
  ASSERT_TRUE(wait_event([](const taken_event& e) { return e.kind != 0; }, &t));
  EXPECT_EQ(t.kind, BRELVANE_EVENT_CONNECT_REFUSED);
  EXPECT_EQ(t.reason, "tls_failed");
  EXPECT_EQ(t.transport, "tcp");
  EXPECT_EQ(t.address, "127.0.0.1");
  EXPECT_EQ(t.protocol_level, 0);
  EXPECT_EQ(t.client_id, "");
  // The report keeps its keys and figures: a handshake is not a CONNECT.
  EXPECT_EQ(std::string(brelvane_counters_json()), counters_before);
}

TEST_F(TlsListener, LargeMessagesCrossBothWays) {
  start_with("");
  tls_peer peer;
  ASSERT_TRUE(peer.open(tls_port_, pki_.ca)) << ERR_error_string(ERR_get_error(), nullptr);
  peer.send(connect_packet(opts("tls-big")));
  bytes connack = peer.read_packet();
  ASSERT_EQ(connack.size(), 4u);
  EXPECT_EQ(connack[0], 0x20);
  EXPECT_EQ(connack[3], 0);
  peer.send(subscribe_packet(1, {{"big/#", 0}}));
  ASSERT_EQ(peer.read_packet()[0], 0x90);
  // Many TLS records, and a flush that encrypts the output in slices.
  for (size_t size : {size_t{1}, size_t{16383}, size_t{70000}, size_t{900000}}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 7 + size) & 0xFF);
    bytes sent = publish_packet("big/" + std::to_string(size), payload);
    peer.send(sent);
    EXPECT_EQ(peer.read_packet(), sent) << size;
  }
  // From the host, as text (mqtt_publish takes a C string).
  std::string text(300000, 'h');
  ASSERT_EQ(mqtt_publish("big/host", text.c_str(), 0, 0), 0);
  EXPECT_EQ(peer.read_packet(), publish_packet("big/host", text));
}

TEST_F(TlsListener, CertificateNamesTheClient) {
  start_with(R"(,"ca":")" + pki_.ca +
             R"(.pem","client_certificates":"optional","use_identity_as_username":true)");
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_CONNECTED | BRELVANE_EVENT_CONNECT_REFUSED), 0);
  struct row {
    std::string cert;
    bool accepted;
    const char* username;
  };
  for (const row& r : {row{pki_.client, true, "device-1"}, row{"", false, ""}}) {
    tls_peer peer;
    ASSERT_TRUE(peer.open(tls_port_, pki_.ca, r.cert));
    connect_opts o = opts("named");
    o.login("someone-else", "pw");
    peer.send(connect_packet(o));
    bytes connack = peer.read_packet();
    ASSERT_EQ(connack.size(), 4u);
    EXPECT_EQ(connack[3], r.accepted ? 0 : 5) << r.cert;  // 5: not authorised
    taken_event t;
    ASSERT_TRUE(wait_event([](const taken_event& e) { return e.kind != 0; }, &t));
    EXPECT_EQ(t.kind, r.accepted ? BRELVANE_EVENT_CONNECTED : BRELVANE_EVENT_CONNECT_REFUSED);
    EXPECT_EQ(t.username, r.username);
  }
}

TEST_F(TlsListener, ReaderThatStopsIsCutOffAtTheOutputBound) {
  start_with("", R"(,"max_client_output":65536)");
  ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_DISCONNECTED), 0);
  tls_peer peer;
  ASSERT_TRUE(peer.open(tls_port_, pki_.ca, {}, 4096));
  peer.send(connect_packet(opts("stalled")));
  ASSERT_EQ(peer.read_packet()[0], 0x20);
  peer.send(subscribe_packet(1, {{"flood/#", 0}}));
  ASSERT_EQ(peer.read_packet()[0], 0x90);
  // The peer reads nothing more.
  std::string payload(16000, 'f');
  taken_event t;
  bool cut = false;
  for (int i = 0; i < 1000 && !cut; ++i) {
    ASSERT_EQ(mqtt_publish("flood/x", payload.c_str(), 0, 0), 0);
    cut = broker_client_count() == 0;
  }
  ASSERT_TRUE(wait_event([](const taken_event& e) { return e.kind != 0; }, &t));
  EXPECT_EQ(t.client_id, "stalled");
  EXPECT_EQ(t.reason, "slow_consumer");
}

TEST_F(TlsListener, EveryHandshakeThreadCountServesAlike) {
  // 0: the network thread runs the handshakes.
  for (int threads : {0, 1, 4}) {
    start_with(R"(,"ca":")" + pki_.ca +
                   R"(.pem","client_certificates":"optional","use_identity_as_username":true)",
               R"(,"tls_handshake_threads":)" + std::to_string(threads));
    ASSERT_EQ(brelvane_events_select(BRELVANE_EVENT_CONNECTED), 0);
    tls_peer peer;
    ASSERT_TRUE(peer.open(tls_port_, pki_.ca, pki_.client)) << threads;
    peer.send(connect_packet(opts("named")));
    bytes connack = peer.read_packet();
    ASSERT_EQ(connack.size(), 4u) << threads;
    EXPECT_EQ(connack[3], 0) << threads;
    taken_event t;
    ASSERT_TRUE(wait_event([](const taken_event& e) { return e.kind != 0; }, &t));
    EXPECT_EQ(t.username, "device-1") << threads;
    ASSERT_EQ(mqtt_broker_stop(), 0);
  }
}

TEST_F(TlsListener, PlainClientIsServedWhileAHandshakeWaits) {
  start_with("");
  // The workers take up no handshake: one handed to them waits.
  bvm::test_hold_tls_handshakes(true);
  tls_peer peer;
  std::atomic<bool> opened{false};
  std::thread opener([&] { opened = peer.open(tls_port_, pki_.ca); });
  EXPECT_TRUE(eventually([] { return broker_client_count() == 1; }));
  // The TLS client's hello came first; the plain client's round trips
  // complete all the same, and the handshake has not.
  test_client plain(port_);
  plain.handshake(opts("plain"));
  plain.ping();
  const bool opened_meanwhile = opened;
  bvm::test_hold_tls_handshakes(false);
  opener.join();
  EXPECT_FALSE(opened_meanwhile);
  ASSERT_TRUE(opened);
  peer.send(connect_packet(opts("after")));
  EXPECT_EQ(peer.read_packet(), hex("20020000"));
}

TEST_F(TlsListener, StopFreesHandshakesInFlight) {
  start_with("");
  const bytes hello = client_hello();
  // Mid-handshake: a worker answered the hello and waits for the rest.
  std::vector<test_client> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.emplace_back(tls_port_);
    stalled.back().send(hello);
    ASSERT_EQ(stalled.back().read_n(5).size(), 5u);  // the server's first record header
  }
  // Handed to a worker, not yet taken up.
  bvm::test_hold_tls_handshakes(true);
  std::vector<test_client> queued;
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(tls_port_);
    queued.back().send(hello);
  }
  ASSERT_TRUE(eventually([] { return broker_client_count() == 8; }));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(mqtt_broker_stop(), 0);
  EXPECT_LT(ms_since(t0), 2500);
  for (test_client& c : stalled) EXPECT_TRUE(c.closed_within(2000));
  for (test_client& c : queued) EXPECT_TRUE(c.closed_within(2000));
  // The next start runs handshakes again.
  start_with("");
  tls_peer peer;
  ASSERT_TRUE(peer.open(tls_port_, pki_.ca));
  peer.send(connect_packet(opts("again")));
  EXPECT_EQ(peer.read_packet(), hex("20020000"));
}

}  // namespace
