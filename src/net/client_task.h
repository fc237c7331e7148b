// Work a handler spreads over several loop iterations for one client: a
// SUBSCRIBE or UNSUBSCRIBE of many filters is handled a slice at a time so
// that the other clients are served in between. The packet stays at the
// front of the client's input until the task is done, so the client's later
// packets wait behind it, and the client's socket is not read meanwhile.
#pragma once

namespace bvm {

struct client_task {
  virtual ~client_task() = default;

 protected:
  client_task() = default;
  client_task(client_task&&) = default;
  client_task& operator=(client_task&&) = default;
};

}  // namespace bvm
