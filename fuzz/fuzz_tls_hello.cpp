// Any bytes as the first records a client sends to a TLS listener. The
// server session is built as a listener would build it (optional client
// certificates, ALPN); the input reaches it in chunks of the sizes the
// cursor gives. Checks: a failed session says why and stays failed, drops
// later input and writes nothing after its alert; no plaintext appears
// before a handshake that no fuzzer input can complete.
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "net/tls_session.h"
#include "unit/net/tls_test_pki.h"

namespace {

std::shared_ptr<const bvm::tls_context> g_context;
std::unique_ptr<bvm::test_pki::standard_pki> g_pki;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_pki = std::make_unique<bvm::test_pki::standard_pki>();
  bvm::tls_settings settings;
  settings.cert_chain_file = g_pki->server + ".pem";
  settings.key_file = g_pki->server + ".key";
  settings.ca_file = g_pki->ca + ".pem";
  settings.client_cert = bvm::tls_client_cert::optional;
  settings.alpn = {"mqtt", "x-test"};
  std::string error;
  g_context = bvm::tls_context::build(settings, &error);
  if (!g_context) {
    std::fprintf(stderr, "cannot build the TLS context: %s\n", error.c_str());
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bvm;
  std::string error;
  auto session = tls_session::create(g_context, &error);
  FUZZ_CHECK(session != nullptr);
  fuzz::cursor in{data, size};
  std::vector<uint8_t> out;
  size_t written_at_failure = 0;
  while (!in.done()) {
    size_t n = 0;
    const uint8_t* chunk = in.chunk(&n);
    const bool was_failed = session->state() == tls_state::failed;
    const bool ok = session->feed(chunk, n);
    FUZZ_CHECK(ok == (session->state() != tls_state::failed));
    session->take_ciphertext(&out);
    if (was_failed) {
      FUZZ_CHECK(!ok);
      FUZZ_CHECK(out.size() == written_at_failure);
    } else if (session->state() == tls_state::failed) {
      FUZZ_CHECK(!session->error().empty());
      written_at_failure = out.size();
    }
    FUZZ_CHECK(session->pending_ciphertext() == 0);
  }
  std::vector<uint8_t> plain;
  session->take_plaintext(&plain);
  FUZZ_CHECK(session->state() != tls_state::open);
  FUZZ_CHECK(plain.empty());
  if (session->state() == tls_state::failed) {
    FUZZ_CHECK(!session->send(data, size));
    FUZZ_CHECK(session->peer_common_name().empty());
  }
  return 0;
}
