/*
 * Sets up the tests of full protocol mode and gives them shared helpers. full_mode_test switches
 * the broker's configuration to full protocol before the base fixture starts the broker, and
 * restores the default afterwards. full_mode_storage_test does the same around a fresh temporary
 * storage folder but leaves starting the broker to the test. The free functions build the CONNECT
 * options, SUBACK bytes and SUBSCRIBE exchange these tests repeat.
 */
#include "integration/support/full_mode.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "brelvane_mqtt.h"

namespace bvt {

void full_mode_test::SetUp() {
  // The configuration comes first so that the broker that broker_test::SetUp starts already runs
  // in full protocol mode.
  ASSERT_EQ(brelvane_configure("{\"full_protocol\":true}"), 0) << mqtt_last_error();
  broker_test::SetUp();
}

void full_mode_test::TearDown() {
  broker_test::TearDown();
  // The broker is stopped before the default configuration is restored and its state reset.
  EXPECT_EQ(brelvane_configure(nullptr), 0);
  EXPECT_EQ(mqtt_reset_state(), 0);
}

test_client full_mode_test::connected(const v5::connect5& o, bool session_present) {
  test_client c(port_);
  c.send(v5::connect_packet(o));
  c.expect(v5::full_connack(session_present));
  return c;
}

test_client full_mode_test::connected(const std::string& id, const bytes& props, bool clean,
                                      bool session_present) {
  v5::connect5 o;
  o.client_id = id;
  o.props = props;
  o.clean = clean;
  return connected(o, session_present);
}

void full_mode_storage_test::SetUp() {
  std::string base = (std::filesystem::temp_directory_path() / "bvm-full-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place, so afterwards base holds the name of the
  // folder it created.
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  dir_ = base;
  ASSERT_EQ(brelvane_configure("{\"full_protocol\":true}"), 0);
  ASSERT_EQ(mqtt_set_storage_dir(dir_.c_str()), 0);
}

void full_mode_storage_test::TearDown() {
  if (mqtt_broker_status() != 0) mqtt_broker_stop();
  mqtt_set_storage_dir(nullptr);
  mqtt_reset_state();
  brelvane_configure(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

int full_mode_storage_test::start() {
  port_ = free_port();
  return mqtt_broker_start(port_, 0, nullptr);
}

connect_opts persistent(const std::string& id, int level) {
  connect_opts o = opts(id, level);
  o.clean = false;
  return o;
}

bytes suback(uint8_t code, int level) {
  // A level 5 SUBACK has an empty property section before the code, hence a remaining length of 4
  // rather than 3.
  if (level == 5) return bytes{0x90, 0x04, 0x00, 0x01, 0x00, code};
  return bytes{0x90, 0x03, 0x00, 0x01, code};
}

void subscribe(test_client& c, const std::string& filter, int options, int granted, int level) {
  c.send(subscribe_packet(1, {{filter, options}}, level));
  c.expect(suback(static_cast<uint8_t>(granted), level));
}

}  // namespace bvt
