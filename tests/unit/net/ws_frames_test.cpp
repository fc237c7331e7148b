// The WebSocket frame reader on a detached client record (no socket):
// published frames, the failure rows, fragmentation, the buffer caps,
// compressed messages with context takeover, the pass limit, and the same
// byte stream cut at every position.
#include "net/ws_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/dispatch.h"
#include "net/client.h"
#include "net/ws_deflate.h"
#include "net/ws_handshake.h"
#include "protocol/framing.h"
#include "state/last_error.h"
#include "state/state.h"
#include "support/hex.h"

namespace bvm {
namespace {

using bytes = std::vector<uint8_t>;

using bvt::hex;

// Copies the characters of s as raw bytes, with no terminator, so text payloads can be passed to
// frame().
bytes text(std::string_view s) { return bytes(s.begin(), s.end()); }

// The left operand is taken by value and extended in place, so frames can be chained with +
// without changing either argument.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// count copies of f.
bytes repeated(const bytes& f, int count) {
  bytes out;
  // A count of zero or less gives an empty vector.
  for (int i = 0; i < count; ++i) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// A masked client frame. form 0 picks the shortest length encoding; 126 or
// 127 force the 16 or 64-bit one.
bytes frame(uint8_t first, const bytes& payload, uint8_t key_seed = 0x37, int form = 0) {
  // The mask is derived from key_seed so frames in one stream get different masks; with the
  // default 0x37 the bytes are 0x37, 0xA6 (0x37*3+1 kept to 8 bits), 0x6D (0x37^0x5A) and the
  // fixed 0xC3.
  const uint8_t key[4] = {key_seed, static_cast<uint8_t>(key_seed * 3 + 1),
                          static_cast<uint8_t>(key_seed ^ 0x5A), 0xC3};
  bytes f{first};
  size_t n = payload.size();
  // With form 0 the length picks the encoding: 125 stays in 7 bits, 126 to 65535 takes the 16-bit
  // form, and 65536 or more takes the 64-bit form.
  if (form == 0) form = n <= 125 ? 0 : n <= 0xFFFF ? 126 : 127;
  if (form == 0) {
    // 0x80 is the mask bit; the length itself fits in the low 7 bits here.
    f.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (form == 126) {
    f.push_back(0x80 | 126);
    // The 16-bit length follows the 126 marker, high byte first.
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n));
  } else {
    f.push_back(0x80 | 127);
    // Eight length bytes after the 127 marker, most significant first.
    for (int shift = 56; shift >= 0; shift -= 8) {
      f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(n) >> shift));
    }
  }
  f.insert(f.end(), key, key + 4);
  // Each payload byte is XORed with the mask byte at its position modulo 4, which i & 3 gives.
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(payload[i] ^ key[i & 3]));
  return f;
}

// An empty buffer returns early, so data() is never read for it.
std::string as_string(const byte_buf& b) {
  if (b.size() == 0) return {};
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Compresses a whole packet with the server's deflate routine; a failure is recorded by
// EXPECT_TRUE, but whatever out holds is still returned.
bytes deflated(const bytes& packet) {
  byte_buf out;
  EXPECT_TRUE(ws_deflate_packet(packet.data(), packet.size(), 0, &out));
  return bytes(out.data(), out.data() + out.size());
}

// Each test gets one detached client record and holds s_mutex while it runs.
class WsReader : public ::testing::Test {
 protected:
  // Marking the handshake as done makes ws_read_frames treat in_buf as frames from the first byte.
  void SetUp() override { c.ws_handshake_done = 1; }
  // ASSERT_TRUE in a void helper leaves only feed, not the calling test.
  void feed(const bytes& b) { ASSERT_TRUE(c.in_buf.append(b.data(), b.size())); }
  // Reads whole messages until the reader needs more bytes or fails.
  ws_read_result drain() {
    ws_read_result r;
    // Nothing clears c.ws_data between messages, so data() returns every message read so far,
    // joined in order.
    while ((r = ws_read_frames(&c)) == ws_read_result::message_done) {
    }
    return r;
  }
  std::string data() const { return as_string(c.ws_data); }

  // lock is declared before c, so it is taken before the client exists and released only after the
  // client is destroyed.
  lock_guard lock{s_mutex};
  mqtt_client c;
};

TEST_F(WsReader, MaskedHelloOfRfc6455) {
  // One call reads the whole message and leaves no input behind.
  feed(hex("81 85 37 fa 21 3d 7f 9f 4d 51 58"));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::message_done);
  EXPECT_EQ(data(), "Hello");
  EXPECT_EQ(c.in_buf.size(), 0u);
  EXPECT_EQ(c.closing, 0);
}

TEST_F(WsReader, EveryLengthEncodingCarriesItsPayload) {
  struct row {
    size_t n;
    int form;
  };
  // The rows sit on each side of the 125/126 and 65535/65536 boundaries; {5, 126}, {5, 127} and
  // {300, 127} show that longer-than-needed length forms are accepted too.
  const row rows[] = {{0, 0},     {1, 0},   {125, 0}, {126, 0},  {65535, 0},
                      {65536, 0}, {5, 126}, {5, 127}, {300, 127}};
  std::string expected;
  for (const row& r : rows) {
    bytes payload(r.n);
    // The payload depends on n, and each frame's mask seed is n cut to 8 bits, so frames differ in
    // both content and mask.
    for (size_t i = 0; i < r.n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + r.n);
    feed(frame(0x82, payload, static_cast<uint8_t>(r.n), r.form));
    expected.append(payload.begin(), payload.end());
  }
  // Every frame carries FIN, so drain reads them all as messages and stops with need_more once
  // in_buf is empty.
  EXPECT_EQ(drain(), ws_read_result::need_more);
  EXPECT_EQ(data(), expected);
  EXPECT_EQ(c.in_buf.size(), 0u);
}

TEST_F(WsReader, FragmentsAreJoinedAroundControlFrames) {
  // The first frame opens a text message without FIN; the three control frames that follow carry
  // FIN (one has opcode 0xB) and are handled without ending or breaking the open message.
  feed(frame(0x01, text("Hel")) + frame(0x89, text("ping")) + frame(0x8A, {}) + frame(0x8B, {}));
  EXPECT_EQ(drain(), ws_read_result::need_more);
  EXPECT_EQ(data(), "");  // nothing before FIN
  EXPECT_EQ(c.ws_in_fragment, 1);
  feed(frame(0x00, text("l"), 9) + frame(0x80, text("o"), 11));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::message_done);
  EXPECT_EQ(data(), "Hello");
  EXPECT_EQ(c.ws_in_fragment, 0);
  // Capacity 0 shows that the fragment buffer is released after the join, not just emptied.
  EXPECT_EQ(c.ws_frag_buf.capacity(), 0u);
  EXPECT_EQ(c.closing, 0);
}

TEST_F(WsReader, NewMessageDropsAnUnfinishedOne) {
  // Reserved data opcodes are data like text and binary.
  feed(frame(0x02, text("lost")) + frame(0x83, text("XY")));
  // The unfinished binary message "lost" is discarded when a new data frame arrives, and there is
  // no close.
  EXPECT_EQ(drain(), ws_read_result::need_more);
  EXPECT_EQ(data(), "XY");
  EXPECT_EQ(c.closing, 0);
}

TEST_F(WsReader, RefusedFrames) {
  const uint64_t limit = WS_BUFFER_LIMIT;
  // Builds only a header: 0xFF is the mask bit plus the 127 marker, followed by the 8-byte length,
  // with no key and no payload.
  auto long_head = [](uint64_t n) {
    bytes h{0x82, 0xFF};
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<uint8_t>(n >> shift));
    return h;
  };
  struct row {
    const char* name;
    bool deflate;
    bytes before;  // accepted frames that set up the state
    bytes bad;
  };
  const row rows[] = {
      {"unmasked", false, {}, hex("81 05 48 65 6c 6c 6f")},
      {"unmasked, two bytes only", false, {}, hex("82 05")},
      {"RSV2", false, {}, frame(0xA2, text("x"))},
      {"RSV3", false, {}, frame(0x92, text("x"))},
      {"RSV1 without negotiation", false, {}, frame(0xC2, text("x"))},
      {"RSV1 on a ping", true, {}, frame(0xC9, {})},
      {"RSV1 on a continuation", true, frame(0x42, hex("f2 48")), frame(0xC0, hex("cd"))},
      {"RSV1 while a message is unfinished", true, frame(0x02, text("a")), frame(0xC2, hex("00"))},
      {"ping without FIN", false, {}, frame(0x09, {})},
      {"pong without FIN", false, {}, frame(0x0A, {})},
      {"close", false, {}, frame(0x88, hex("03 e8"))},
      {"continuation without a message", false, {}, frame(0x80, text("x"))},
      {"continuation after a finished message", false, frame(0x82, text("a")),
       frame(0x80, text("x"))},
      // Refused as soon as the length is read: no key, no payload needed.
      {"64-bit length past the input cap", false, {}, long_head(limit - 13)},
      {"64-bit length that wraps", false, {}, long_head(~uint64_t{0})},
      {"64-bit length with the top bit", false, {}, long_head(uint64_t{1} << 63)},
      {"64-bit length that wraps with the header", false, {}, long_head(~uint64_t{0} - 5)},
  };
  // Each row runs on its own client, so state left by one refusal cannot leak into the next.
  for (const row& r : rows) {
    mqtt_client fresh;
    fresh.ws_handshake_done = 1;
    // Rows that test RSV1 turn compression on, so their refusal comes from where the bit appears,
    // not from a missing negotiation.
    fresh.ws_deflate = r.deflate ? 1 : 0;
    bytes all = r.before + r.bad;
    ASSERT_TRUE(fresh.in_buf.append(all.data(), all.size()));
    ws_read_result res;
    // The before frames may finish messages first; the loop moves past them to the result of the
    // bad frame.
    while ((res = ws_read_frames(&fresh)) == ws_read_result::message_done) {
    }
    EXPECT_EQ(res, ws_read_result::failed) << r.name;
    EXPECT_EQ(fresh.closing, 1) << r.name;
  }
  // The largest frame that fits the input buffer just waits for its bytes.
  feed(long_head(limit - 14));
  // The header is 10 bytes and the mask key 4, so a length of limit - 14 makes the whole frame
  // exactly limit bytes, while the row with limit - 13 is one byte over.
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::need_more);
  EXPECT_EQ(c.closing, 0);
}

TEST_F(WsReader, LongPingIsDroppedNotRefused) {
  // A 126-byte payload goes past the 125-byte limit for control frames; the ping is skipped and
  // the next binary frame is still returned as the message.
  feed(frame(0x89, bytes(126, 'p')) + frame(0x82, text("ok")));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::message_done);
  EXPECT_EQ(data(), "ok");
  EXPECT_EQ(c.closing, 0);
}

TEST_F(WsReader, ReassembledMessageCap) {
  const size_t limit = WS_BUFFER_LIMIT;
  // Two fragments that add up to the cap are fine ...
  feed(frame(0x02, bytes(600000, 'a')));
  // A fragment without FIN is only buffered, so the call asks for more bytes.
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::need_more);
  feed(frame(0x80, bytes(limit - 600000, 'b')));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::message_done);
  // 600000 plus limit - 600000 is exactly limit bytes; this assumes WS_BUFFER_LIMIT is above
  // 600000.
  EXPECT_EQ(c.ws_data.size(), limit);
  // ... one byte more is not.
  mqtt_client over;
  over.ws_handshake_done = 1;
  // Both fragments are buffered together, and the second one pushes the joined message one byte
  // past the cap.
  bytes f = frame(0x02, bytes(600000, 'a')) + frame(0x80, bytes(limit - 600000 + 1, 'b'));
  ASSERT_TRUE(over.in_buf.append(f.data(), f.size()));
  EXPECT_EQ(ws_read_frames(&over), ws_read_result::failed);
  EXPECT_EQ(over.closing, 1);
}

TEST_F(WsReader, UnconsumedDataCap) {
  const size_t limit = WS_BUFFER_LIMIT;
  // The two messages add up to exactly limit bytes of unconsumed data, because drain never clears
  // ws_data.
  feed(frame(0x82, bytes(100, 'a')) + frame(0x82, bytes(limit - 100, 'b')));
  EXPECT_EQ(drain(), ws_read_result::need_more);
  EXPECT_EQ(c.ws_data.size(), limit);
  // The data buffer has grown to exactly the cap and no further.
  EXPECT_EQ(c.ws_data.capacity(), limit);
  feed(frame(0x82, text("c")));
  // One more message byte goes past the cap while ws_data still holds everything, so the reader
  // fails.
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::failed);
}

// --- compressed messages (RFC 7692 section 7.2.3) ---------------------------

class WsCompressed : public WsReader {
 protected:
  void SetUp() override {
    WsReader::SetUp();
    // Compression is negotiated only after the base setup has marked the handshake as done.
    c.ws_deflate = 1;
  }
};

TEST_F(WsCompressed, HelloInOneFrame) {
  // 0xC1 is a text frame with FIN and RSV1; the reader adds the deflate trailer itself before
  // inflating.
  feed(frame(0xC1, hex("f2 48 cd c9 c9 07 00")));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::message_done);
  EXPECT_EQ(data(), "Hello");
  // Both compression flags are reset once the message is complete.
  EXPECT_EQ(c.ws_msg_compressed, 0);
  EXPECT_EQ(c.ws_frag_compressed, 0);
}

TEST_F(WsCompressed, ThreeFragmentsWithTheTrailerAfterTheLast) {
  // RSV1 appears only on the first fragment; the ping in between must not clear the compressed
  // state.
  feed(frame(0x41, hex("f2 48")) + frame(0x89, {}));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::need_more);
  EXPECT_EQ(c.ws_frag_compressed, 1);
  EXPECT_EQ(c.ws_msg_compressed, 1);
  // Continuation frames carry no RSV1 and use their own mask seeds.
  feed(frame(0x00, hex("cd c9"), 5));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::need_more);
  feed(frame(0x80, hex("c9 07 00"), 6));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::message_done);
  EXPECT_EQ(data(), "Hello");
  EXPECT_EQ(c.ws_in_fragment, 0);
  EXPECT_EQ(c.ws_frag_compressed, 0);
  EXPECT_EQ(c.ws_msg_compressed, 0);
  EXPECT_EQ(c.closing, 0);
}

TEST_F(WsCompressed, ContextIsKeptAcrossMessages) {
  // The third message refers back into the first; an uncompressed message
  // in between does not disturb the window.
  feed(frame(0xC1, hex("f2 48 cd c9 c9 07 00")) + frame(0x82, text("|")) +
       frame(0xC1, hex("f2 00 11 00 00")));
  // The uncompressed middle message goes straight into ws_data, between the two inflated ones.
  EXPECT_EQ(drain(), ws_read_result::need_more);
  EXPECT_EQ(data(), "Hello|Hello");
}

TEST_F(WsCompressed, FinalBlockStartsAFreshStream) {
  // BFINAL set ends the client's deflate stream; the next message starts anew.
  feed(frame(0xC1, hex("f3 48 cd c9 c9 07 00 00")) + frame(0xC1, hex("f2 48 cd c9 c9 07 00")));
  // The data matches even though the first frame's compressed bytes differ from the second's.
  EXPECT_EQ(drain(), ws_read_result::need_more);
  EXPECT_EQ(data(), "HelloHello");
  EXPECT_EQ(c.closing, 0);
}

TEST_F(WsCompressed, StoredAndMultipleBlocks) {
  feed(frame(0xC1, hex("00 05 00 fa ff 48 65 6c 6c 6f 00")) +
       frame(0xC1, hex("f2 48 05 00 00 00 ff ff ca c9 c9 07 00")));
  // The first frame holds a stored block and the second holds several blocks, so the inflater has
  // to handle both.
  EXPECT_EQ(drain(), ws_read_result::need_more);
  EXPECT_EQ(data(), "HelloHello");
}

TEST_F(WsCompressed, CorruptDataClosesWithTheLastError) {
  // Clearing the error first makes sure the later check sees only the message from this failure.
  set_last_error("");
  // The uncompressed message in front is dropped along with the rest of ws_data when the corrupt
  // one fails.
  feed(frame(0x82, text("kept?")) + frame(0xC2, hex("ff ff ff ff")));
  EXPECT_EQ(drain(), ws_read_result::failed);
  EXPECT_EQ(c.closing, 1);
  EXPECT_STREQ(last_error_buffer(), "WS permessage-deflate inflate error");
  // Both capacity 0 and the null inflate stream show the failure frees the buffer and ends the
  // inflater.
  EXPECT_EQ(c.ws_data.capacity(), 0u);  // discarded
  EXPECT_EQ(c.ws_inflate, nullptr);     // ended
}

TEST_F(WsCompressed, DeflateBombStopsAtTheCap) {
  // 8 MiB of zeros compress to a few KiB.
  bytes zeros(8u << 20, 0);
  bytes packed = deflated(zeros);
  // This checks that the compressed input is small, so the failure can only come from the inflated
  // size.
  ASSERT_LT(packed.size(), 16384u);
  struct row {
    const char* name;
    bytes frames;
  };
  // The split is at a compressed-byte position with no regard for deflate block boundaries.
  size_t half = packed.size() / 2;
  const row rows[] = {
      {"one frame", frame(0xC2, packed)},
      {"fragments", frame(0x42, bytes(packed.begin(), packed.begin() + static_cast<long>(half))) +
                        frame(0x80, bytes(packed.begin() + static_cast<long>(half), packed.end()))},
  };
  for (const row& r : rows) {
    set_last_error("");
    // Each row gets its own client and therefore its own inflate stream.
    mqtt_client bomb;
    bomb.ws_handshake_done = 1;
    bomb.ws_deflate = 1;
    ASSERT_TRUE(bomb.in_buf.append(r.frames.data(), r.frames.size()));
    ws_read_result res;
    while ((res = ws_read_frames(&bomb)) == ws_read_result::message_done) {
    }
    EXPECT_EQ(res, ws_read_result::failed) << r.name;
    EXPECT_STREQ(last_error_buffer(), "WS permessage-deflate inflate error") << r.name;
    EXPECT_EQ(bomb.ws_data.capacity(), 0u) << r.name;
  }
  // A large message that stays under the cap inflates completely.
  bytes big(1000000, 'z');
  // One million bytes stay under the cap, so inflating finishes in a single call.
  feed(frame(0xC2, deflated(big)));
  EXPECT_EQ(ws_read_frames(&c), ws_read_result::message_done);
  EXPECT_EQ(c.ws_data.size(), big.size());
  // Growing the buffer while inflating must not push its capacity past the cap.
  EXPECT_LE(c.ws_data.capacity(), WS_BUFFER_LIMIT);
}

// --- the pass limit ---------------------------------------------------------

TEST_F(WsReader, BurstBeyondThePassLimitAsksToResume) {
  // Each empty data message ends a pass; 1100 of them outlast one call.
  feed(repeated(frame(0x82, {}), 1100));
  // An empty masked frame is 6 bytes (2 header + 4 key), so 76 frames left means the first call
  // read 1024 messages and then set resume.
  ws_process_frames(&c, cut_ws_packets);
  EXPECT_EQ(c.resume, 1);
  EXPECT_EQ(c.in_buf.size(), 76u * 6u);
  // The second call reads the remaining 76 and clears resume.
  ws_process_frames(&c, cut_ws_packets);
  EXPECT_EQ(c.resume, 0);
  EXPECT_EQ(c.in_buf.size(), 0u);
  EXPECT_EQ(c.closing, 0);

  // Exactly the limit, or the limit followed by an incomplete frame: nothing
  // is left that could be read without more bytes.
  for (bool partial : {false, true}) {
    mqtt_client d;
    d.ws_handshake_done = 1;
    // A burst of exactly WS_MAX_PASSES messages is read completely in one call.
    bytes b = repeated(frame(0x82, {}), WS_MAX_PASSES);
    // These 3 bytes start a frame but cannot finish one, so they stay in in_buf without setting
    // resume.
    if (partial) b = b + hex("82 85 00");
    ASSERT_TRUE(d.in_buf.append(b.data(), b.size()));
    ws_process_frames(&d, cut_ws_packets);
    EXPECT_EQ(d.resume, 0) << partial;
    EXPECT_EQ(d.in_buf.size(), partial ? 3u : 0u);
  }
}

TEST_F(WsReader, ControlFramesDoNotEndAPass) {
  // 3000 pings of 7 bytes each are all read in one call, so control frames do not count toward the
  // pass limit.
  feed(repeated(frame(0x89, text("p")), 3000));
  ws_process_frames(&c, cut_ws_packets);
  EXPECT_EQ(c.in_buf.size(), 0u);
  EXPECT_EQ(c.resume, 0);
}

// --- outgoing frames --------------------------------------------------------

std::string frame_hex_head(const ws_frame& f, size_t n) {
  // Prints the first n bytes of a frame as lowercase hex pairs separated by spaces, in the same
  // layout as the row strings, and stops at the end of the frame.
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n && i < f.size(); ++i) {
    if (i) s += ' ';
    s += DIGITS[f.data()[i] >> 4];
    s += DIGITS[f.data()[i] & 15];
  }
  return s;
}

TEST(WsSend, HeaderSizes) {
  struct row {
    size_t n;
    const char* head;
  };
  // Rows sit on each side of the 125, 65535 and 65536 boundaries; 1048581 is 0x100005, which
  // checks byte order in the 64-bit length.
  const row rows[] = {
      {1, "82 01"},
      {125, "82 7d"},
      {126, "82 7e 00 7e"},
      {65535, "82 7e ff ff"},
      {65536, "82 7f 00 00 00 00 00 01 00 00"},
      {1048581, "82 7f 00 00 00 00 00 10 00 05"},
  };
  for (const row& r : rows) {
    bytes packet(r.n);
    for (size_t i = 0; i < r.n; ++i) packet[i] = static_cast<uint8_t>(i);
    ws_frame f;
    ASSERT_TRUE(ws_build_frame(packet.data(), packet.size(), false, &f));
    // Each byte takes "xx " except the last, so for example "82 7e 00 7e" has 11 characters and
    // (11 + 1) / 3 gives 4 header bytes.
    size_t head_len = (std::string_view(r.head).size() + 1) / 3;
    EXPECT_EQ(frame_hex_head(f, head_len), r.head) << r.n;
    // Server frames carry no mask, so the frame is the header plus the payload unchanged.
    ASSERT_EQ(f.size(), head_len + r.n);
    EXPECT_EQ(bytes(f.data() + head_len, f.data() + f.size()), packet) << r.n;
  }
}

TEST(WsSend, CompressedHelloOfRfc7692) {
  bytes hello = text("Hello");
  ws_frame f;
  ASSERT_TRUE(ws_build_frame(hello.data(), hello.size(), true, &f));
  // 64 is more than the frame's length, so the whole frame is printed.
  EXPECT_EQ(frame_hex_head(f, 64), "c2 07 f2 48 cd c9 c9 07 00");
  // A fresh stream per packet: the second copy does not refer to the first.
  ws_frame again;
  ASSERT_TRUE(ws_build_frame(hello.data(), hello.size(), true, &again));
  // Identical output for the second copy shows that no context is carried from one packet to the
  // next.
  EXPECT_EQ(frame_hex_head(again, 64), "c2 07 f2 48 cd c9 c9 07 00");
}

TEST(WsSend, EmptyPacketIsNeverCompressed) {
  for (bool deflate : {false, true}) {
    ws_frame f;
    // A null pointer with length 0 must still give an uncompressed, empty binary frame.
    ASSERT_TRUE(ws_build_frame(nullptr, 0, deflate, &f));
    EXPECT_EQ(frame_hex_head(f, 8), "82 00");
  }
}

// Inflates an outgoing compressed payload as a client would.
bytes client_inflate(const uint8_t* p, size_t n) {
  ws_inflate_stream* s = ws_inflate_create();
  bytes in(p, p + n);
  // The four trailer bytes that the sender strips are put back before inflating.
  in.insert(in.end(), WS_DEFLATE_TRAILER, WS_DEFLATE_TRAILER + 4);
  byte_buf out;
  // The 64 MiB cap is well above both test packets, so only real corruption would fail here.
  EXPECT_TRUE(ws_inflate_append(s, in.data(), in.size(), &out, 64u << 20));
  ws_inflate_free(s);
  return bytes(out.data(), out.data() + out.size());
}

TEST(WsSend, LargePacketsCompressOverSeveralSteps) {
  // A linear congruential generator with a fixed seed gives repeatable noise that hardly
  // compresses; only its top byte is kept.
  uint32_t x = 12345;
  bytes noise(300000);
  for (auto& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  // 27 characters repeated 18000 times gives 486000 highly compressible bytes.
  bytes words = repeated(text("sensor/42 temperature=21.5 "), 18000);
  for (const bytes* packet : {&noise, &words}) {
    ws_frame f;
    ASSERT_TRUE(ws_build_frame(packet->data(), packet->size(), true, &f));
    ASSERT_GE(f.size(), 2u);
    EXPECT_EQ(f.data()[0], 0xC2);
    // Reads the header back to find the payload length, using the same 126/127 markers as the
    // reader.
    size_t n = f.data()[1];
    size_t head = 2;
    if (f.data()[1] == 126) {
      head = 4;
      n = size_t{f.data()[2]} << 8 | f.data()[3];
    } else if (f.data()[1] == 127) {
      head = 10;
      n = 0;
      for (size_t i = 2; i < 10; ++i) n = n << 8 | f.data()[i];
    }
    // The parsed length must match the bytes that follow exactly, with nothing after the payload.
    ASSERT_EQ(head + n, f.size());
    if (packet == &noise) {
      // Noise does not shrink, so its compressed output has to span more than one 16 KiB step.
      EXPECT_GT(n, 16384u);  // several 16 KiB output steps
    }
    EXPECT_EQ(client_inflate(f.data() + head, n), *packet);
  }
}

// --- the same stream cut anywhere -------------------------------------------

// Drives handshake and reader the way the loop does, without the MQTT
// layer, collecting the unwrapped byte stream.
struct stream_reader {
  mqtt_client c;
  bytes unwrapped;
  bool failed = false;

  void feed(const uint8_t* p, size_t n) {
    ASSERT_TRUE(c.in_buf.append(p, n));
    // Until the request is complete only the handshake parser runs, on everything buffered so far;
    // a failure sets failed and the feed stops there.
    if (c.ws_handshake_done == 0) {
      ws_handshake_answer a;
      ws_handshake_status st = ws_parse_handshake(c.in_buf.data(), c.in_buf.size(), &a);
      if (st == ws_handshake_status::fail) failed = true;
      if (st != ws_handshake_status::done) return;
      c.ws_deflate = a.deflate;
      c.ws_handshake_done = 1;
      // The request bytes are removed so that frames arriving in the same chunk are read in the
      // same feed.
      c.in_buf.consume_front(a.request_len);
    }
    for (;;) {
      ws_read_result r = ws_read_frames(&c);
      // ws_data is copied out after every call, whatever the result, and then cleared so the
      // unconsumed-data cap is never reached.
      unwrapped.insert(unwrapped.end(), c.ws_data.data(), c.ws_data.data() + c.ws_data.size());
      c.ws_data.clear();
      if (r == ws_read_result::failed) failed = true;
      if (r != ws_read_result::message_done) return;
    }
  }
};

TEST(WsStream, EverySplitPointGivesTheSameBytes) {
  lock_guard lock(s_mutex);
  // The MQTT packets are fixed bytes; the WebSocket frame boundaries below cut through them at
  // arbitrary points.
  bytes connect = hex("10 0d 00 04 4d 51 54 54 04 02 00 00 00 01 63");
  bytes subscribe = hex("82 06 00 01 00 01 74 00");
  auto publish = [](const std::string& payload) {
    byte_buf b;
    EXPECT_TRUE(build_publish_packet("t", reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size(), 1, 0, 7, 4, &b));
    return bytes(b.data(), b.data() + b.size());
  };
  bytes p1 = publish("split over two messages");
  bytes p2 = publish("three fragments");
  bytes p3 = publish(std::string(300, 'L'));
  bytes p4 = publish("compressed compressed compressed");
  bytes p5 = publish("compressed in two fragments");
  bytes pingreq = hex("c0 00");
  bytes z4 = deflated(p4);
  bytes z5 = deflated(p5);
  auto part = [](const bytes& b, size_t from, size_t to) {
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
  };

  std::string req =
      "GET /mqtt HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: mqtt\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
  // Each frame has its own mask seed; the stream mixes two packets in one text frame, split
  // messages, fragments around ping and pong, a 300-byte payload that needs the 16-bit length, and
  // compressed single and fragmented messages.
  bytes stream = text(req) + frame(0x81, connect + subscribe, 1) + frame(0x82, part(p1, 0, 5), 2) +
                 frame(0x89, text("ping"), 3) + frame(0x82, part(p1, 5, p1.size()), 4) +
                 frame(0x02, part(p2, 0, 3), 5) + frame(0x00, part(p2, 3, 9), 6) +
                 frame(0x8A, {}, 7) + frame(0x80, part(p2, 9, p2.size()), 8) + frame(0x82, p3, 9) +
                 frame(0xC2, z4, 10) + frame(0x42, part(z5, 0, 4), 11) +
                 frame(0x80, part(z5, 4, z5.size()), 12) + frame(0x82, pingreq, 13);
  // The frame boundaries must leave no trace: the unwrapped bytes are just the packets in order.
  bytes expected = connect + subscribe + p1 + p2 + p3 + p4 + p5 + pingreq;

  // The cut runs from 0 to the full size inclusive, so both an empty first chunk and an empty
  // second chunk are tested.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    stream_reader r;
    r.feed(stream.data(), cut);
    r.feed(stream.data() + cut, stream.size() - cut);
    ASSERT_FALSE(r.failed) << cut;
    ASSERT_EQ(r.unwrapped, expected) << "cut at " << cut;
    ASSERT_EQ(r.c.in_buf.size(), 0u) << cut;
  }
  stream_reader bytewise;
  // Feeding one byte at a time forces every parser state to pause and resume.
  for (size_t i = 0; i < stream.size(); ++i) bytewise.feed(stream.data() + i, 1);
  EXPECT_FALSE(bytewise.failed);
  EXPECT_EQ(bytewise.unwrapped, expected);
}

}  // namespace
}  // namespace bvm
