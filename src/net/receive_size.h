// How much one receive takes from a plain TCP client's socket in full
// protocol mode: the size adapts to the client. A client that sends in bulk
// fills its receives, and each filled receive doubles the next one, up to a
// ceiling, so it costs fewer system calls and reaches its receivers in fewer,
// larger writes; a client that has gone quiet brings back little, and its
// size halves again toward the start. The memory stays the loop's: a
// receive lands in the loop's lent input buffer, not in one per client.
#pragma once

#include <cstddef>

namespace bvm {

// The size every client starts at, and the least it returns to.
inline constexpr size_t RECEIVE_START = 8192;
// The ceiling when the host sets no receive_size of its own.
inline constexpr size_t RECEIVE_ADAPTIVE_MAX = size_t{64} * 1024;

// The next receive size of a client whose receive of `asked` bytes (its
// size then, or less when the input limit left less room) brought
// `received`: doubled when the receive was filled, halved when it was not
// and brought less than a quarter of `current`, else `current`; always within
// [RECEIVE_START, ceiling].
size_t next_receive_size(size_t current, size_t asked, size_t received, size_t ceiling) noexcept;

}  // namespace bvm
