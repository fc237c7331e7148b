# The Debian packages the project needs, in two lists that scripts/setup.sh
# installs: RUN_PACKAGES to build and run the broker program and try it with
# the README's clients (scripts/run.sh), TEST_PACKAGES in addition for the tests, sanitizers,
# fuzzing, linting, benchmarks and packaging (scripts/test.sh).
# shellcheck shell=bash disable=SC2034
RUN_PACKAGES=(
  g++ cmake ninja-build pkgconf
  zlib1g-dev libssl-dev rapidjson-dev libcpp-httplib-dev
  mosquitto-clients
)
TEST_PACKAGES=(
  build-essential clang clang-14 libclang-rt-14-dev
  clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-paho-mqtt mosquitto nats-server
  iproute2
  rabbitmq-server
  nodejs npm chromium ca-certificates
  python3-prometheus-client
  lintian systemd man-db
)
