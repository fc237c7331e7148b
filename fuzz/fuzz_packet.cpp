// The packet stream of one client in the default protocol mode (see
// packet_stream.cpp for the input's form).
#include "packet_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return packet_stream_run(data, size, false);
}
