// The Prometheus text exposition of the library's stats and storage-status
// reports, served at /metrics.
#pragma once

#include <string>

#include "events.h"
#include "sampler.h"

namespace bvm::mqttd {

// The media type of the exposition (text format 0.0.4).
inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Builds the exposition from the two report texts, the bound listeners
// (brelvane_listeners_json) and the library version.
// Returns false when the stats report cannot be read. A storage report that
// cannot be read (the library gives an empty text when it cannot build one)
// leaves the storage figures out.
bool render_metrics(const std::string& stats_json, const std::string& storage_json,
                    const std::string& listeners_json, const std::string& version,
                    std::string* out);

// Appends the figures of the other reports: deliveries (as the sampler last
// read them), subscriptions, retained bytes and drops by cause. counters_json
// and sessions_json are the library's reports; a report that cannot be read
// leaves its figures out.
void render_derived_metrics(const client_figures& clients, const std::string& stats_json,
                            const std::string& storage_json, const std::string& counters_json,
                            const std::string& sessions_json, std::string* out);

// The connection events counted exactly (broker_events): accepted, refused
// and ended connections by reason, and the events a full queue lost.
void render_connection_metrics(const connection_counts& counts, std::string* out);

// Appends a brelvane_limit_ family for each limit of the library's
// configuration (brelvane_config_json), in base units, so that alerts can
// compare a figure with its limit. A report that cannot be read leaves them
// out.
void render_limit_metrics(const std::string& config_json, std::string* out);

// The bridges' figures from brelvane_bridges_json, one series per bridge
// (label bridge="NAME"); nothing when no bridge runs.
void render_bridge_metrics(const std::string& bridges_json, std::string* out);

}  // namespace bvm::mqttd
