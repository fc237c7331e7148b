// The send path on a client record over a real loopback connection whose
// peer does not read: what a batch (one loop iteration) queues leaves in
// order at the flush, and the 8 MiB bound cuts a client off on the same
// packet with and without batching, counting only what the socket refused,
// whether the output holds copies or references to shared blocks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/alloc.h"
#include "base/shared_bytes.h"
#include "net/client.h"
#include "net/ws_frames.h"
#include "os/socket.h"
#include "state/state.h"

namespace bvm {
namespace {

using bytes = std::vector<uint8_t>;

// A broker-side client record and the peer's blocking socket, whose receive
// buffer is shrunk (as is the record's send buffer) so that the kernel takes
// little before refusing.
class ClientWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    os::listen_result l = os::tcp_listen(0, 4);
    ASSERT_TRUE(l.fd.valid());
    peer_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer_, 0);
    int small = 4096;
    ::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(os::local_port(l.fd.get())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    c_ = client_create(os::tcp_accept(l.fd.get()), false);
    ASSERT_NE(c_, nullptr);
    ASSERT_TRUE(c_->sock.valid());
    // A fixed send buffer: autotuning would let the kernel take megabytes.
    ::setsockopt(c_->sock.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  void TearDown() override {
    destroy(c_);
    c_ = nullptr;
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }
  // Reads exactly n bytes (blocking).
  bytes read_n(size_t n) {
    bytes out(n);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(peer_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Flushes and reads until n bytes have arrived (the socket takes only a
  // few KiB at a time here).
  bytes drain(size_t n) {
    bytes out;
    uint8_t buf[65536];
    for (int rounds = 0; out.size() < n && rounds < 100000; ++rounds) {
      client_flush(c_);
      ssize_t r = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // True when nothing can be read right now.
  bool nothing_readable() {
    uint8_t b;
    return ::recv(peer_, &b, 1, MSG_DONTWAIT) < 0;
  }

  lock_guard lock_{s_mutex};
  mqtt_client* c_ = nullptr;
  int peer_ = -1;
};

TEST_F(ClientWrite, BatchLeavesInOrderAtTheFlush) {
  c_->is_websocket = 1;
  const bytes a{0x30, 0x03, 0x00, 0x01, 'a'};
  const bytes b{0xD0, 0x00};
  client_batch_begin();
  ASSERT_TRUE(client_write(c_, a.data(), a.size()));
  ws_send_packet(c_, b.data(), b.size());
  ws_send_packet(c_, nullptr, 0);
  EXPECT_TRUE(nothing_readable());
  EXPECT_EQ(c_->out_queued, 1);
  client_flush(c_);
  client_batch_end();
  EXPECT_EQ(c_->pending_output(), 0u);
  EXPECT_EQ(read_n(11), (bytes{0x30, 0x03, 0x00, 0x01, 'a', 0x82, 0x02, 0xD0, 0x00, 0x82, 0x00}));
  EXPECT_EQ(c_->closing, 0);
}

// Packets of 2 MiB to a peer that reads nothing: whatever the kernel takes
// (far less than one packet here), four fit under the bound and the fifth
// cuts the client off, batched or not.
// The same with the packet in a shared block: the output holds references,
// one block for all four.
TEST_F(ClientWrite, BoundCutsOffAtTheSamePacketWithOrWithoutBatch) {
  for (bool shared : {false, true}) {
    for (bool batch : {false, true}) {
      SCOPED_TRACE(std::string(batch ? "batched" : "direct") + (shared ? ", shared" : ", copied"));
      TearDown();
      SetUp();
      bytes packet(size_t{2} << 20, 0x5A);
      shared_bytes_ref block = shared_bytes::copy_of(packet);
      ASSERT_TRUE(block);
      if (batch) client_batch_begin();
      int taken = 0;
      while (taken < 10 && (shared ? client_write_shared(c_, nullptr, 0, block)
                                   : client_write(c_, packet.data(), packet.size()))) {
        ++taken;
      }
      if (batch) client_batch_end();
      EXPECT_EQ(taken, 4);
      EXPECT_EQ(c_->closing, 1);
      EXPECT_LE(c_->pending_output(), MAX_PENDING_OUTPUT);
      EXPECT_GT(c_->pending_output(), MAX_PENDING_OUTPUT - packet.size());
      EXPECT_TRUE(c_->out.well_formed());
      // Every queued copy still (at least partly) unwritten is a reference.
      if (shared) {
        EXPECT_GE(block->use_count(), 2u);
      }
    }
  }
}

// A packet above the bound is taken when nothing is pending. In a batch,
// queued bytes the socket would have taken at once do not count as pending.
TEST_F(ClientWrite, OversizedPacketBehindQueuedBytesIsTaken) {
  const bytes small{0xD0, 0x00};
  bytes big(MAX_PENDING_OUTPUT + 1024, 0x11);
  client_batch_begin();
  ASSERT_TRUE(client_write(c_, small.data(), small.size()));
  EXPECT_TRUE(client_write(c_, big.data(), big.size()));
  client_flush(c_);  // the end of the iteration
  client_batch_end();
  EXPECT_EQ(c_->closing, 0);
  EXPECT_EQ(read_n(2 + 16), (bytes{0xD0, 0x00, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                   0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));
}

// Copies and shared blocks interleaved leave in the order they were queued,
// through gathered writes that the socket takes only in part; bytes_out
// counts what it took, and a block is released once written.
TEST_F(ClientWrite, SharedBlocksAndCopiesLeaveInOrder) {
  bytes big(3 * 4096 + 77);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  shared_bytes_ref block = shared_bytes::copy_of(big);
  const bytes small{0xD0, 0x00};
  const bytes tiny_block_bytes(100, 0x42);  // below the sharing size: copied
  shared_bytes_ref tiny = shared_bytes::copy_of(tiny_block_bytes);
  int64_t out_before = s_bytes_out;
  client_batch_begin();
  ASSERT_TRUE(client_write(c_, small.data(), small.size()));
  ASSERT_TRUE(client_write_shared(c_, small.data(), small.size(), block));
  ASSERT_TRUE(client_write_shared(c_, nullptr, 0, tiny));
  ASSERT_TRUE(client_write_shared(c_, nullptr, 0, block));
  ASSERT_TRUE(client_write(c_, small.data(), small.size()));
  EXPECT_EQ(block->use_count(), 3u);
  EXPECT_EQ(tiny->use_count(), 1u);
  EXPECT_TRUE(c_->out.well_formed());
  bytes want;
  const bytes* parts[] = {&small, &small, &big, &tiny_block_bytes, &big, &small};
  for (const bytes* part : parts) {
    want.insert(want.end(), part->begin(), part->end());
  }
  bytes got = drain(want.size());
  client_batch_end();
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes";
  EXPECT_EQ(c_->pending_output(), 0u);
  EXPECT_EQ(block->use_count(), 1u);
  EXPECT_EQ(s_bytes_out - out_before, static_cast<int64_t>(want.size()));
  EXPECT_EQ(c_->closing, 0);
}

// A shared block larger than the bound is taken when nothing is pending.
TEST_F(ClientWrite, OversizedSharedBlockIsTakenWhenNothingIsPending) {
  shared_bytes_ref big = shared_bytes::copy_of(bytes(MAX_PENDING_OUTPUT + 1024, 0x11));
  EXPECT_TRUE(client_write_shared(c_, nullptr, 0, big));
  EXPECT_EQ(c_->closing, 0);
  // The socket takes a few KiB at most; 64 KiB more do not fit behind it.
  const bytes more(64 * 1024, 0x22);
  EXPECT_FALSE(client_write(c_, more.data(), more.size())) << "behind 8 MiB";
  EXPECT_EQ(c_->closing, 1);
}

// Behind output that is already past the bound (one large packet taken),
// not even a small packet is taken: the output never grows further.
TEST_F(ClientWrite, NothingIsTakenBehindOutputPastTheBound) {
  bytes big(MAX_PENDING_OUTPUT + (size_t{1} << 20), 0x11);
  ASSERT_TRUE(client_write(c_, big.data(), big.size()));
  ASSERT_GT(c_->pending_output(), MAX_PENDING_OUTPUT) << "the socket took a whole MiB";
  const bytes ping{0xD0, 0x00};
  EXPECT_FALSE(client_write(c_, ping.data(), ping.size()));
  EXPECT_EQ(c_->closing, 1);
  EXPECT_GT(c_->pending_output(), MAX_PENDING_OUTPUT);
}

// A WebSocket client without deflate gets the frame header in front of the
// shared packet, as ws_send_packet frames a copy.
TEST_F(ClientWrite, SharedPacketToAWebSocketClientIsFramed) {
  c_->is_websocket = 1;
  bytes packet(2000, 0x33);
  packet[0] = 0x30;
  client_batch_begin();
  client_send_shared(c_, shared_bytes::copy_of(packet));
  bytes want{0x82, 0x7E, 0x07, 0xD0};
  want.resize(4 + packet.size());
  std::copy(packet.begin(), packet.end(), want.begin() + 4);
  EXPECT_TRUE(drain(want.size()) == want);
  client_batch_end();
}

// After a burst is written in full its owned buffer is freed when it grew
// past 256 KiB, and kept when it stayed small.
TEST_F(ClientWrite, OwnedBufferOfABurstIsReleased) {
  bytes chunk(64 * 1024, 0x01);
  client_batch_begin();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(client_write(c_, chunk.data(), chunk.size()));
  EXPECT_GT(c_->out.owned_capacity(), size_t{256} * 1024);
  drain(8 * chunk.size());
  EXPECT_EQ(c_->out.owned_capacity(), 0u);
  const bytes small{0xD0, 0x00};
  ASSERT_TRUE(client_write(c_, small.data(), small.size()));
  drain(small.size());
  EXPECT_GT(c_->out.owned_capacity(), 0u);
  client_batch_end();
}

}  // namespace
}  // namespace bvm
