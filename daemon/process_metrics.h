// The process figures every Prometheus exporter gives (process_cpu_seconds_total
// and the rest), read from /proc/self, in the text exposition format.
#pragma once

#include <string>

namespace bvm::mqttd {

// Appends the process_* families to out. A figure that cannot be read (no
// /proc) is left out rather than shown as 0.
void render_process_metrics(std::string& out);

}  // namespace bvm::mqttd
