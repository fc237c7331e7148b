// The journal's record decoder on any bytes. Checks: decoding stays within
// the bytes; a record it accepts encodes back to exactly the same bytes (the
// decoder takes nothing the encoder would not write).
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "storage/journal_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bvm::journal_record record;
  if (!bvm::decode_journal_record(input, &record)) return 0;
  std::string again;
  FUZZ_CHECK(bvm::encode_journal_record(record, &again));
  FUZZ_CHECK(again == input);
  return 0;
}
