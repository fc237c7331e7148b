// Storage as the broker runs it: the snapshot files of the retained store
// and the persistent sessions, the writer thread, and the storage steps of
// the broker's start and stop. It sits above the broker state it saves and
// below the start and stop that drive it.
#pragma once

#include "state/state.h"
#include "storage/fs_state.h"

namespace bvm {

// Start-up, with s_mutex held, after the user list and before the listeners:
// checks and creates the directory and loads the snapshot files. Never fails
// the start: problems become a storage warning.
void storage_startup() noexcept REQUIRES(s_mutex);
// After the network thread runs: starts the writer when storage is usable.
void storage_start_writer() noexcept;
// After the clients are freed, without s_mutex: stops the writer, writes the
// last log records and a final snapshot, closes the log file.
void storage_shutdown() noexcept EXCLUDES(s_mutex);

// One snapshot pass; force writes both files, otherwise only the dirty ones.
// Takes s_mutex itself for the cut, so the caller holds s_fs_iomutex only.
void fs_snapshot(bool force) noexcept REQUIRES(s_fs_iomutex) EXCLUDES(s_mutex);
// The two load steps of the start, with s_mutex held.
void fs_load_retained() noexcept REQUIRES(s_mutex);
void fs_load_sessions() noexcept REQUIRES(s_mutex);

}  // namespace bvm
