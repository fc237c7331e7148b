// brelvane_bridges_json: the running bridges and their counters.
#include "base/no_destructor.h"
#include "brelvane_mqtt.h"
#include "bridge/bridges.h"
#include "inspect/report_slot.h"

extern "C" BV_EXPORT const char* brelvane_bridges_json(void) {
  using namespace bvm;
  static no_destructor<report_slot> slot;
  return slot->produce([](std::string* text) { return bridges_write_json(text); }, "[]");
}
