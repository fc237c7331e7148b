#!/usr/bin/env bash
# Builds the broker program and runs it in the foreground. Installs only what
# that needs (scripts/setup.sh --run: compiler, CMake, Ninja, zlib,
# RapidJSON, cpp-httplib, pkg-config) and the clients the README's "Try it"
# uses (mosquitto-clients), and builds only brelvane-mqttd and its
# library, in build/run (the release preset without the tests and the
# benchmarks, so that build/release stays as the test command configures
# it). Extra arguments go to brelvane-mqttd, e.g.:
#   sudo bash scripts/run.sh -p 18830 --ws-port 0
# Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh --run
cmake --preset release -B build/run -DBV_BUILD_TESTS=OFF -DBV_BUILD_BENCH=OFF >/dev/null
cmake --build build/run --target brelvane-mqttd
exec build/run/daemon/brelvane-mqttd "$@"
