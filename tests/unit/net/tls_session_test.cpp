// The server-side TLS session against an OpenSSL client in the same
// process, both over memory buffers: handshakes at TLS 1.2 and 1.3, data
// both ways, client certificates (required, optional, from another CA,
// expired), ALPN, garbage instead of a ClientHello, closing, and a context
// reload. The certificates are made for each run (unit/net/tls_test_pki.h).
#include "net/tls_session.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <memory>
#include <string>
#include <vector>

#include "net/openssl_ptr.h"
#include "unit/net/tls_test_pki.h"

namespace bvm {
namespace {

const test_pki::standard_pki& pki() {
  static const test_pki::standard_pki instance;
  return instance;
}

tls_settings server_settings(tls_client_cert mode = tls_client_cert::none,
                             std::vector<std::string> alpn = {}) {
  tls_settings s;
  s.cert_chain_file = pki().server + ".pem";
  s.key_file = pki().server + ".key";
  if (mode != tls_client_cert::none) s.ca_file = pki().ca + ".pem";
  s.client_cert = mode;
  s.alpn = std::move(alpn);
  return s;
}

std::shared_ptr<const tls_context> build(const tls_settings& s) {
  std::string error;
  auto context = tls_context::build(s, &error);
  EXPECT_TRUE(context) << error;
  return context;
}

std::unique_ptr<tls_session> session_for(std::shared_ptr<const tls_context> context) {
  std::string error;
  auto session = tls_session::create(std::move(context), &error);
  EXPECT_TRUE(session) << error;
  return session;
}

// An OpenSSL client over memory buffers that checks the server's
// certificate against the test CA and the name "localhost".
struct test_client {
  ssl_ctx_ptr ctx;
  ssl_ptr ssl;
  BIO* in = nullptr;   // from the server
  BIO* out = nullptr;  // to the server

  explicit test_client(const std::string& cert_base = {}, std::vector<std::string> alpn = {},
                       int max_version = 0) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), (pki().ca + ".pem").c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (max_version) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    if (!cert_base.empty()) {
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), (cert_base + ".pem").c_str()), 1);
      EXPECT_EQ(
          SSL_CTX_use_PrivateKey_file(ctx.get(), (cert_base + ".key").c_str(), SSL_FILETYPE_PEM),
          1);
    }
    std::vector<unsigned char> wire;
    for (const auto& name : alpn) {
      wire.push_back(static_cast<unsigned char>(name.size()));
      wire.insert(wire.end(), name.begin(), name.end());
    }
    if (!wire.empty()) {
      EXPECT_EQ(
          SSL_CTX_set_alpn_protos(ctx.get(), wire.data(), static_cast<unsigned int>(wire.size())),
          0);
    }
    ssl.reset(SSL_new(ctx.get()));
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    SSL_set1_host(ssl.get(), "localhost");
  }

  bool write(const std::string& text) {
    size_t n = 0;
    return SSL_write_ex(ssl.get(), text.data(), text.size(), &n) == 1 && n == text.size();
  }
  std::string read() {
    std::string text;
    char buf[4096];
    size_t n = 0;
    while (SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1) text.append(buf, n);
    return text;
  }
};

// Moves bytes between the two until neither has anything to send; the
// server's input goes in pieces of at most `piece` bytes.
void pump(test_client& client, tls_session& server, size_t piece = SIZE_MAX) {
  for (int round = 0; round < 50; ++round) {
    ERR_clear_error();
    if (!SSL_is_init_finished(client.ssl.get())) SSL_do_handshake(client.ssl.get());
    bool moved = false;
    if (size_t pending = BIO_ctrl_pending(client.out)) {
      std::vector<uint8_t> bytes(pending);
      size_t got = 0;
      BIO_read_ex(client.out, bytes.data(), bytes.size(), &got);
      for (size_t at = 0; at < got; at += piece) {
        server.feed(bytes.data() + at, std::min(piece, got - at));
      }
      moved = true;
    }
    std::vector<uint8_t> back;
    server.take_ciphertext(&back);
    if (!back.empty()) {
      size_t written = 0;
      BIO_write_ex(client.in, back.data(), back.size(), &written);
      moved = true;
    }
    if (!moved) return;
  }
  ADD_FAILURE() << "the two sides kept talking";
}

std::string plaintext_of(tls_session& server) {
  std::vector<uint8_t> bytes;
  server.take_plaintext(&bytes);
  return {bytes.begin(), bytes.end()};
}

TEST(TlsSession, HandshakeAndDataBothWaysAtBothVersions) {
  auto context = build(server_settings());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto server = session_for(context);
    // Sent before the handshake: held, then encrypted once it is done.
    ASSERT_TRUE(server->send(reinterpret_cast<const uint8_t*>("early"), 5));
    test_client client({}, {}, version);
    pump(client, *server);
    ASSERT_EQ(server->state(), tls_state::open) << server->error();
    EXPECT_TRUE(server->handshake_done());
    EXPECT_EQ(server->protocol_version(), version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3");
    EXPECT_EQ(server->peer_common_name(), "");
    EXPECT_EQ(server->alpn_protocol(), "");

    ASSERT_TRUE(client.write("ping"));
    ASSERT_TRUE(client.write(std::string(100000, 'z')));
    pump(client, *server);
    EXPECT_EQ(plaintext_of(*server), "ping" + std::string(100000, 'z'));
    ASSERT_TRUE(server->send(reinterpret_cast<const uint8_t*>("pong"), 4));
    pump(client, *server);
    EXPECT_EQ(client.read(), "earlypong");
  }
}

TEST(TlsSession, HandshakeFedOneByteAtATime) {
  auto server = session_for(build(server_settings(tls_client_cert::required)));
  test_client client(pki().client);
  pump(client, *server, 1);
  ASSERT_EQ(server->state(), tls_state::open) << server->error();
  EXPECT_EQ(server->peer_common_name(), "device-1");
}

TEST(TlsSession, ClientCertificates) {
  struct cert_case {
    const char* name;
    tls_client_cert mode;
    std::string client_cert;  // empty: the client has none
    bool accepted;
    const char* common_name;  // when accepted
    const char* error_part;   // when refused
  };
  const cert_case cases[] = {
      {"required, valid", tls_client_cert::required, pki().client, true, "device-1", ""},
      {"required, none", tls_client_cert::required, "", false, "", "certificate"},
      {"required, other CA", tls_client_cert::required, pki().stranger, false, "",
       "unable to get local issuer certificate"},
      {"required, expired", tls_client_cert::required, pki().expired, false, "",
       "certificate has expired"},
      {"optional, valid", tls_client_cert::optional, pki().client, true, "device-1", ""},
      {"optional, none", tls_client_cert::optional, "", true, "", ""},
      {"optional, other CA", tls_client_cert::optional, pki().stranger, false, "",
       "unable to get local issuer certificate"},
      {"not asked for", tls_client_cert::none, pki().client, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = session_for(build(server_settings(c.mode)));
    test_client client(c.client_cert);
    pump(client, *server);
    // At TLS 1.3 the client finishes first and may write at once; the
    // server's verdict decides.
    client.write("hello");
    pump(client, *server);
    if (c.accepted) {
      ASSERT_EQ(server->state(), tls_state::open) << server->error();
      EXPECT_EQ(server->peer_common_name(), c.common_name);
      EXPECT_EQ(plaintext_of(*server), "hello");
    } else {
      ASSERT_EQ(server->state(), tls_state::failed);
      EXPECT_NE(server->error().find(c.error_part), std::string::npos) << server->error();
      EXPECT_EQ(plaintext_of(*server), "");
      EXPECT_EQ(server->peer_common_name(), "");
      EXPECT_FALSE(server->send(reinterpret_cast<const uint8_t*>("x"), 1));
      EXPECT_EQ(client.read(), "") << "the client reads the alert, no data";
    }
  }
}

TEST(TlsSession, Alpn) {
  struct alpn_case {
    std::vector<std::string> offered;
    bool accepted;
    const char* agreed;
  };
  const alpn_case cases[] = {
      {{"mqtt"}, true, "mqtt"},
      {{"x-other", "mqtt"}, true, "mqtt"},
      {{"x-ws", "mqtt"}, true, "x-ws"},  // ours first: the server's order wins
      {{}, true, ""},
      {{"h2"}, false, ""},
  };
  auto context = build(server_settings(tls_client_cert::none, {"x-ws", "mqtt"}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered.empty() ? "none" : c.offered.front());
    auto server = session_for(context);
    test_client client({}, c.offered);
    pump(client, *server);
    if (c.accepted) {
      ASSERT_EQ(server->state(), tls_state::open) << server->error();
      EXPECT_EQ(server->alpn_protocol(), c.agreed);
    } else {
      EXPECT_EQ(server->state(), tls_state::failed);
      EXPECT_NE(server->error().find("application protocol"), std::string::npos) << server->error();
    }
  }
}

TEST(TlsSession, GarbageInsteadOfAClientHelloFails) {
  const std::string inputs[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("\x10\x0c\x00\x04MQTT\x04\x02\x00\x3c\x00\x00", 14),  // a plain CONNECT
      std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),      // a broken hello
      std::string("\x17\x03\x03\x00\x01\x00", 6),                       // application data first
  };
  auto context = build(server_settings());
  for (const auto& input : inputs) {
    auto server = session_for(context);
    EXPECT_FALSE(server->feed(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
    EXPECT_EQ(server->state(), tls_state::failed);
    EXPECT_FALSE(server->error().empty());
    EXPECT_FALSE(server->feed(reinterpret_cast<const uint8_t*>("x"), 1)) << "stays failed";
    std::vector<uint8_t> alert;
    server->take_ciphertext(&alert);
    EXPECT_LE(alert.size(), 7u) << "at most one alert record";
  }
}

TEST(TlsSession, ClosesOnCloseNotifyAndOnShutdown) {
  auto context = build(server_settings());
  {
    auto server = session_for(context);
    test_client client;
    pump(client, *server);
    ASSERT_EQ(server->state(), tls_state::open);
    client.write("last");
    SSL_shutdown(client.ssl.get());
    pump(client, *server);
    EXPECT_EQ(server->state(), tls_state::closed);
    EXPECT_EQ(plaintext_of(*server), "last");
    EXPECT_FALSE(server->send(reinterpret_cast<const uint8_t*>("x"), 1));
  }
  {
    auto server = session_for(context);
    test_client client;
    pump(client, *server);
    server->shutdown();
    EXPECT_EQ(server->state(), tls_state::closed);
    pump(client, *server);
    client.read();
    EXPECT_EQ(SSL_get_shutdown(client.ssl.get()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN);
  }
}

TEST(TlsContext, BuildRefusesBadSettingsWithTheReason) {
  struct bad_case {
    const char* name;
    tls_settings settings;
    const char* error_part;
  };
  tls_settings missing_cert = server_settings();
  missing_cert.cert_chain_file = pki().folder.path("nothing.pem");
  tls_settings missing_key = server_settings();
  missing_key.key_file = pki().folder.path("nothing.key");
  tls_settings wrong_key = server_settings();
  wrong_key.key_file = pki().client + ".key";
  tls_settings no_ca = server_settings();
  no_ca.client_cert = tls_client_cert::required;
  tls_settings bad_ca = server_settings(tls_client_cert::optional);
  bad_ca.ca_file = pki().folder.path("nothing.pem");
  tls_settings long_alpn = server_settings(tls_client_cert::none, {std::string(256, 'a')});
  tls_settings empty_alpn = server_settings(tls_client_cert::none, {""});
  const bad_case cases[] = {
      {"no files", tls_settings{}, "needs a certificate file and a key file"},
      {"missing certificate", missing_cert, "nothing.pem"},
      {"missing key", missing_key, "nothing.key"},
      {"key of another certificate", wrong_key, "key values mismatch"},
      {"client certificates without CA", no_ca, "need a CA file"},
      {"missing CA file", bad_ca, "nothing.pem"},
      {"ALPN name too long", long_alpn, "1 to 255 bytes"},
      {"empty ALPN name", empty_alpn, "1 to 255 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(tls_context::build(c.settings, &error), nullptr);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

TEST(TlsContext, ReloadServesNewConnectionsAndKeepsOldOnes) {
  tls_context_slot slot;
  std::string error;
  EXPECT_EQ(slot.current(), nullptr);
  ASSERT_TRUE(slot.reload(server_settings(), &error)) << error;
  auto first_context = slot.current();
  auto old_session = session_for(first_context);
  test_client old_client;
  pump(old_client, *old_session);
  ASSERT_EQ(old_session->state(), tls_state::open);

  ASSERT_TRUE(slot.reload(server_settings(tls_client_cert::required), &error)) << error;
  EXPECT_NE(slot.current(), first_context);
  // A new connection gets the new rules: no certificate, no entry.
  auto new_session = session_for(slot.current());
  test_client new_client;
  pump(new_client, *new_session);
  new_client.write("x");
  pump(new_client, *new_session);
  EXPECT_EQ(new_session->state(), tls_state::failed);
  // The old connection goes on under the old ones.
  old_client.write("still here");
  pump(old_client, *old_session);
  EXPECT_EQ(plaintext_of(*old_session), "still here");

  // A reload that fails keeps the context in use.
  auto before = slot.current();
  tls_settings broken = server_settings();
  broken.key_file = pki().folder.path("missing.key");
  EXPECT_FALSE(slot.reload(broken, &error));
  EXPECT_NE(error.find("missing.key"), std::string::npos) << error;
  EXPECT_EQ(slot.current(), before);
}

}  // namespace
}  // namespace bvm
