// The bridges of the running broker: started after the listeners with the
// configured list, stopped before them, and reported by
// brelvane_bridges_json.
#pragma once

#include <string>
#include <vector>

#include "config/bridge_config.h"

namespace bvm {

// Opens each bridge's store (the storage directory's bridges/NAME/ when
// storage_dir is given, else memory) and starts its thread. Takes s_mutex
// only to hand routing the offer function. Returns a warning for the host
// ("" when all went well): a bridge whose store could not be opened on
// disk runs on memory and says so.
std::string bridges_start(const std::vector<bridge_config>& configs,
                          const std::string& storage_dir);

// Takes the offer function from routing and ends every bridge's thread.
// Call without s_mutex.
void bridges_stop();

// The report: one object per running bridge, in configuration order.
bool bridges_write_json(std::string* out);

}  // namespace bvm
