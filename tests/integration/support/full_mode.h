// What the tests of full protocol mode share: a broker started in that
// mode, one with storage that a test stops and starts itself, and the
// CONNECT and SUBSCRIBE steps they all take.
#pragma once

#include <cstdint>
#include <string>

#include "integration/support/mqtt5.h"
#include "integration/support/test_client.h"

namespace bvt {

// A broker started in full protocol mode; the default mode again after.
class full_mode_test : public broker_test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A level 5 client connected with these options, past its CONNACK.
  test_client connected(const v5::connect5& o, bool session_present = false);
  // A level 5 client connected with these CONNECT properties.
  test_client connected(const std::string& id, const bytes& props = {0x00}, bool clean = true,
                        bool session_present = false);
};

// Full protocol mode with storage in a fresh temporary folder, removed
// afterwards; the test starts (and restarts) the broker with start().
class full_mode_storage_test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  int start();
  std::string dir_;
  int port_ = 0;
};

// CONNECT options of a client that keeps its session.
connect_opts persistent(const std::string& id, int level = 4);

// The SUBACK of a one-filter SUBSCRIBE (identifier 1) with this code.
bytes suback(uint8_t code, int level = 4);

// SUBSCRIBE (identifier 1) to one filter with this options byte, expecting
// the SUBACK with code `granted`.
void subscribe(test_client& c, const std::string& filter, int options, int granted, int level = 4);

}  // namespace bvt
