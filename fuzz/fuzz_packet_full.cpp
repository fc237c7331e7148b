// Several clients of one broker in full protocol mode: sessions stored,
// resumed, taken over, ended and expired while messages are routed (see
// client_script.cpp for the input's form).
#include "client_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return client_script_run(data, size);
}
