#include "websocket/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "proc/proc.h"
#include "support/peer.h"
#include "support/base64.h"
#include "support/sandbox.h"
#include "websocket/handshake.h"

namespace orvane::websocket {
namespace {

using testsupport::Peer;
using testsupport::Sandbox;

using testsupport::B64;
using testsupport::Unb64;

std::string Sha256Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), d, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// Distinct bytes everywhere, so a shifted or mis-masked byte shows.
std::string Pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
  return s;
}

// The next line of the peer that starts with prefix (skipping others).
std::string Expect(Peer& peer, const std::string& prefix) {
  for (int i = 0; i < 200; ++i) {
    std::string line = peer.ReadLine();
    if (line.empty()) return "<timeout waiting for " + prefix + ">";
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return "<not found: " + prefix + ">";
}

struct MsgLine {
  std::string type;
  size_t length = 0;
  std::string sha256;
};
MsgLine ParseMsg(const std::string& rest) {
  std::istringstream in(rest);
  MsgLine m;
  in >> m.type >> m.length >> m.sha256;
  return m;
}

Connection MustConnect(const std::string& host, const std::string& path = "/", const std::string& proto = "") {
  auto c = ConnectWithProtocol(host, path, proto);
  if (!c) ADD_FAILURE() << c.error().message;
  return c ? *c : Connection{};
}

// ---------------------------------------------------------------- encoding

TEST(WsEncodeFrame, LengthForms) {
  struct Row {
    size_t len;
    uint8_t code;
    size_t ext;
  };
  const Row rows[] = {{0, 0, 0}, {125, 125, 0}, {126, 126, 2}, {65535, 126, 2}, {65536, 127, 8}};
  const uint8_t key[4] = {0x11, 0xA2, 0x3C, 0xF4};
  for (const Row& r : rows) {
    SCOPED_TRACE("payload " + std::to_string(r.len));
    std::string payload = Pattern(r.len);
    for (bool masked : {true, false}) {
      std::string f = EncodeFrame(kOpBinary, payload, masked ? key : nullptr);
      size_t head = 2 + r.ext + (masked ? 4 : 0);
      ASSERT_EQ(f.size(), head + r.len);
      EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x82);
      EXPECT_EQ(static_cast<uint8_t>(f[1]), (masked ? 0x80 : 0) | r.code);
      uint64_t ext = 0;
      for (size_t i = 0; i < r.ext; ++i) ext = (ext << 8) | static_cast<uint8_t>(f[2 + i]);
      if (r.ext) {
        EXPECT_EQ(ext, r.len);
      }
      std::string body = f.substr(head);
      if (masked) {
        EXPECT_EQ(f.substr(2 + r.ext, 4), std::string(reinterpret_cast<const char*>(key), 4));
        for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
        if (r.len >= 8) {
          EXPECT_NE(f.substr(head), payload);
        }
      }
      EXPECT_EQ(body, payload);
    }
  }
  // The empty masked frame: two header bytes and the key, nothing else.
  EXPECT_EQ(EncodeFrame(kOpText, "", key).size(), 6u);
}

TEST(WsEncodeFrame, AcceptKeyMatchesTheRfcExample) {
  EXPECT_EQ(AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The accept key's own SHA-1 and base64 agree with OpenSSL's on keys of every
// length across the hash's block and padding boundaries (the key and the GUID
// together run from 36 to 235 bytes) and on every byte value.
TEST(WsEncodeFrame, AcceptKeyAgreesWithOpenSSL) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  for (size_t n = 0; n < 200; ++n) {
    std::string key;
    for (size_t i = 0; i < n; ++i) key.push_back(static_cast<char>((i * 37 + n) & 0xff));
    const std::string in = key + std::string(kGuid);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr), 1);
    unsigned char b64[64];
    const int m = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    EXPECT_EQ(AcceptKey(key), std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(m))) << n;
  }
}

TEST(WsIsValidUTF8, Table) {
  struct Row {
    std::string text;
    bool valid;
  };
  const Row rows[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9t\xc3\xa9", true},           // été
      {"\xe2\x82\xac", true},                 // €
      {"\xf0\x9f\x98\x80", true},             // U+1F600
      {"\xf4\x8f\xbf\xbf", true},             // U+10FFFF
      {"\xc0\x80", false},                     // overlong NUL
      {"\xe0\x80\xaf", false},                 // overlong "/"
      {"\xed\xa0\x80", false},                 // surrogate
      {"\xf4\x90\x80\x80", false},             // above U+10FFFF
      {"\xe2\x82", false},                     // cut short
      {"\x80", false},                         // lone continuation byte
      {"ok\xff", false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsValidUTF8(r.text), r.valid) << B64(r.text);
}

TEST(WsApplyMask, OffsetContinuesTheKey) {
  const uint8_t key[4] = {1, 2, 3, 4};
  std::string whole = Pattern(37), split = whole;
  ApplyMask(reinterpret_cast<uint8_t*>(whole.data()), whole.size(), key);
  ApplyMask(reinterpret_cast<uint8_t*>(split.data()), 11, key);
  ApplyMask(reinterpret_cast<uint8_t*>(split.data()) + 11, 26, key, 11);
  EXPECT_EQ(whole, split);
}

// ---------------------------------------------------------------- against ws

TEST(WsFrames, ServerFramesOfEveryLengthFormAreReadWhole) {
  Peer server("ws-server.js");
  auto c = MustConnect("127.0.0.1:" + server.Ready());
  ASSERT_TRUE(c.conn);
  for (size_t len : {0, 125, 126, 65535, 65536, 1 << 20}) {
    SCOPED_TRACE(len);
    for (auto [cmd, op] : {std::pair{"TEXT", kOpText}, std::pair{"BINARY", kOpBinary}}) {
      std::string payload = op == kOpText ? std::string(len, 'x') : Pattern(len, 3);
      server.WriteLine(std::string(cmd) + " " + B64(payload));
      auto f = ReadFrame(*c.reader);
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(f->opcode, op);
      EXPECT_FALSE(f->masked);
      EXPECT_EQ(f->payload, payload);
    }
  }
}

TEST(WsFrames, ClientFramesOfEveryLengthFormReachWsIntact) {
  Peer server("ws-server.js");
  auto c = MustConnect("127.0.0.1:" + server.Ready());
  ASSERT_TRUE(c.conn);
  for (size_t len : {0, 125, 126, 65535, 65536}) {
    SCOPED_TRACE(len);
    std::string payload = Pattern(len, 5);
    ASSERT_TRUE(SendBinary(*c.conn, payload));
    MsgLine m = ParseMsg(Expect(server, "MSG "));
    EXPECT_EQ(m.type, "binary");
    EXPECT_EQ(m.length, len);
    EXPECT_EQ(m.sha256, Sha256Hex(payload));
    std::string text(len, 'y');
    ASSERT_TRUE(SendText(*c.conn, text));
    m = ParseMsg(Expect(server, "MSG "));
    EXPECT_EQ(m.type, "text");
    EXPECT_EQ(m.sha256, Sha256Hex(text));
  }
}

TEST(WsFrames, MaskedServerFramesAreUnmasked) {
  Peer server("ws-server.js");
  auto c = MustConnect("127.0.0.1:" + server.Ready());
  ASSERT_TRUE(c.conn);
  const uint8_t key[4] = {0xde, 0xad, 0xbe, 0xef};
  for (size_t len : {0, 5, 126, 70000}) {
    std::string payload = Pattern(len, 9);
    server.WriteLine("RAW " + B64(EncodeFrame(kOpBinary, payload, key)));
    auto f = ReadFrame(*c.reader);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_TRUE(f->masked);
    EXPECT_EQ(f->payload, payload) << len;
  }
}

TEST(WsFrames, PingPongAndClose) {
  Peer server("ws-server.js");
  auto c = MustConnect("127.0.0.1:" + server.Ready());
  ASSERT_TRUE(c.conn);
  server.WriteLine("PING " + B64("are you there"));
  auto f = ReadFrame(*c.reader);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kOpPing);
  EXPECT_EQ(f->payload, "are you there");
  ASSERT_TRUE(SendPong(*c.conn, f->payload));
  EXPECT_EQ(Expect(server, "PONG "), B64("are you there"));

  ASSERT_TRUE(SendFrame(*c.conn, kOpPing, "hi"));
  f = ReadFrame(*c.reader);  // ws answers pings on its own
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kOpPong);
  EXPECT_EQ(f->payload, "hi");

  server.WriteLine("CLOSE 4001");
  auto msg = ReadMessage(*c.reader);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, std::string("\x0f\xa1", 2));
  ASSERT_TRUE(SendFrame(*c.conn, kOpClose, std::string("\x03\xe8", 2)));
  c.conn->Close();
  EXPECT_EQ(Expect(server, "CLOSE "), "1000");  // the code the client sent back
}

TEST(WsFrames, OversizeAnnouncementIsRefused) {
  auto len64 = [](uint64_t n) {
    std::string h = "\x82\x7f";
    for (int s = 56; s >= 0; s -= 8) h += static_cast<char>((n >> s) & 0xFF);
    return h;
  };
  for (const std::string& header : {len64(uint64_t{1} << 62), len64(kMaxPayloadBytes + 1)}) {
    Peer server("ws-server.js");
    auto c = MustConnect("127.0.0.1:" + server.Ready());
    ASSERT_TRUE(c.conn);
    server.WriteLine("RAW " + B64(header));
    auto f = ReadFrame(*c.reader);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(errors::Kind::kInvalid));
    EXPECT_NE(f.error().message.find("too large"), std::string::npos) << f.error().message;
  }
  // The limit itself is accepted.
  Peer server("ws-server.js");
  auto c = MustConnect("127.0.0.1:" + server.Ready());
  ASSERT_TRUE(c.conn);
  std::string big = Pattern(kMaxPayloadBytes, 1);
  server.WriteLine("BINARY " + B64(big));
  auto f = ReadFrame(*c.reader);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->payload.size(), kMaxPayloadBytes);
  EXPECT_EQ(f->payload, big);
}

// A frame with the given first byte (FIN, reserved bits, opcode) as a server
// sends it, unmasked.
std::string RawFrame(uint8_t first, const std::string& payload) {
  std::string f = EncodeFrame(kOpBinary, payload, nullptr);
  f[0] = static_cast<char>(first);
  return f;
}

// ws sends a message in fragments when told FIN is clear; pings may come
// between them. Each control frame comes out as it arrives, the message once
// its last fragment has.
TEST(WsFrames, FragmentedMessagesArePutTogether) {
  struct Row {
    const char* what;
    std::vector<std::string> commands;  // to the peer, payloads in plain text
    std::vector<std::pair<uint8_t, std::string>> want;
  };
  const std::string big = Pattern(70000, 4);
  const Row rows[] = {
      {"text in three", {"TEXT_PART ab", "TEXT_PART cd", "TEXT ef"}, {{kOpText, "abcdef"}}},
      {"binary with empty fragments", {"BINARY_PART ", "BINARY_PART xy", "BINARY "}, {{kOpBinary, "xy"}}},
      {"pings between fragments", {"TEXT_PART he", "PING p1", "TEXT_PART ll", "PING p2", "TEXT o"},
       {{kOpPing, "p1"}, {kOpPing, "p2"}, {kOpText, "hello"}}},
      {"big fragments", {"BINARY_PART " + big, "BINARY " + big}, {{kOpBinary, big + big}}},
      {"whole messages after a fragmented one", {"TEXT_PART a", "TEXT b", "BINARY c", "TEXT_PART d", "TEXT e"},
       {{kOpText, "ab"}, {kOpBinary, "c"}, {kOpText, "de"}}},
      // A character cut between fragments is whole in the message.
      {"utf-8 across fragments", {"TEXT_PART \xe2\x82", "TEXT \xac"}, {{kOpText, "\xe2\x82\xac"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Peer server("ws-server.js");
    auto c = MustConnect("127.0.0.1:" + server.Ready());
    ASSERT_TRUE(c.conn);
    for (const std::string& cmd : row.commands) {
      size_t space = cmd.find(' ');
      server.WriteLine(cmd.substr(0, space) + " " + B64(cmd.substr(space + 1)));
    }
    for (const auto& [op, payload] : row.want) {
      auto f = ReadFrame(*c.reader);
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(f->opcode, op);
      EXPECT_FALSE(f->masked);
      EXPECT_EQ(f->payload.size(), payload.size());
      EXPECT_EQ(f->payload, payload);
    }
    // Nothing more came: the next frame is the one sent now.
    server.WriteLine("TEXT " + B64("end"));
    auto f = ReadFrame(*c.reader);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->payload, "end");
  }
}

// What the protocol forbids fails the connection: the read is refused and
// the server is sent a close frame with 1002 (1009 for a message over the
// limit), which ws reports.
TEST(WsFrames, ProtocolErrorsFailTheConnection) {
  auto len64 = [](uint8_t first, uint64_t n) {
    std::string h{static_cast<char>(first), '\x7f'};
    for (int s = 56; s >= 0; s -= 8) h += static_cast<char>((n >> s) & 0xFF);
    return h;
  };
  struct Row {
    const char* what;
    std::string raw;
    std::string error;
    std::string code;
  };
  const Row rows[] = {
      {"RSV1 without an extension", RawFrame(0xC1, "hi"), "reserved bits", "1002"},
      {"RSV2", RawFrame(0xA2, "hi"), "reserved bits", "1002"},
      {"RSV3 on a continuation", RawFrame(0x01, "a") + RawFrame(0x90, "b"), "reserved bits", "1002"},
      {"continuation without a start", RawFrame(0x80, "hi"), "continuation without a message", "1002"},
      {"new text inside a fragmented message", RawFrame(0x01, "a") + RawFrame(0x81, "b"),
       "new message inside", "1002"},
      {"new binary frame inside a fragmented one", RawFrame(0x02, "a") + RawFrame(0x02, "b"),
       "new message inside", "1002"},
      {"unknown data opcode", RawFrame(0x83, ""), "unknown opcode 3", "1002"},
      {"unknown control opcode", RawFrame(0x8B, ""), "unknown opcode 11", "1002"},
      {"fragmented ping", RawFrame(0x09, "p") + RawFrame(0x80, "q"), "control frame", "1002"},
      {"ping over 125 bytes", RawFrame(0x89, std::string(126, 'p')), "control frame", "1002"},
      // Refused on the header: the bytes announced are never sent.
      {"message over the limit", RawFrame(0x02, "0123456789") + len64(0x80, kMaxPayloadBytes - 9),
       "message too large", "1009"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Peer server("ws-server.js");
    auto c = MustConnect("127.0.0.1:" + server.Ready());
    ASSERT_TRUE(c.conn);
    server.WriteLine("RAW " + B64(row.raw));
    auto f = ReadFrame(*c.reader);
    ASSERT_FALSE(f) << "read opcode " << int(f->opcode);
    EXPECT_TRUE(f.error().Is(errors::Kind::kInvalid)) << f.error().message;
    EXPECT_NE(f.error().message.find(row.error), std::string::npos) << f.error().message;
    EXPECT_EQ(Expect(server, "CLOSE "), row.code);
  }
}

// Just under the limit, a message in fragments is taken whole.
TEST(WsFrames, FragmentedMessageUpToTheLimit) {
  Peer server("ws-server.js");
  auto c = MustConnect("127.0.0.1:" + server.Ready());
  ASSERT_TRUE(c.conn);
  std::string big = Pattern(kMaxPayloadBytes - 1, 2);
  server.WriteLine("BINARY_PART " + B64(big));
  server.WriteLine("BINARY " + B64("z"));
  auto f = ReadFrame(*c.reader);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->payload.size(), kMaxPayloadBytes);
  EXPECT_EQ(f->payload, big + "z");
}

TEST(WsFrames, StreamEndBeforeAndInsideAFrame) {
  struct Row {
    std::string raw;
    std::string error;
  };
  const Row rows[] = {
      {"", "end of stream"},
      {"\x82", "unexpected end of stream"},
      {"\x82\x7e\x01", "unexpected end of stream"},
      {"\x82\x85\x01\x02", "unexpected end of stream"},
      {"\x82\x05hel", "unexpected end of stream"},
      {"\x02\x01a", "unexpected end of stream"},  // a fragmented message cut between frames
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(B64(r.raw));
    Peer server("ws-server.js");
    auto c = MustConnect("127.0.0.1:" + server.Ready());
    ASSERT_TRUE(c.conn);
    if (!r.raw.empty()) server.WriteLine("RAW " + B64(r.raw));
    server.WriteLine("END");
    auto f = ReadFrame(*c.reader);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, r.error);
    EXPECT_TRUE(f.error().Is(errors::Kind::kClosed));
  }
}

// Several writers and one reader on one connection: every frame must arrive
// whole, over plain TCP and over TLS.
void ConcurrentWritersAndAReader(Peer& server, const std::string& host) {
  auto c = MustConnect(host);
  ASSERT_TRUE(c.conn);
  server.WriteLine("ECHO");
  constexpr int kWriters = 3, kFrames = 40;
  std::map<std::string, int> sent;  // sha256 -> count
  std::vector<std::vector<std::string>> payloads(kWriters);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kFrames; ++i) {
      payloads[w].push_back(Pattern(100 + static_cast<size_t>(i) * 1777 + static_cast<size_t>(w), w * 100 + i));
      sent[Sha256Hex(payloads[w].back())]++;
    }
  std::map<std::string, int> echoed;
  std::thread reader([&] {
    for (int n = 0; n < kWriters * kFrames; ++n) {
      auto f = ReadFrame(*c.reader);
      if (!f) {
        ADD_FAILURE() << f.error().message;
        return;
      }
      echoed[Sha256Hex(f->payload)]++;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (auto& p : payloads[w]) EXPECT_TRUE(SendBinary(*c.conn, p));
    });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(echoed, sent);
}

TEST(WsFrames, ConcurrentWritersOverTCP) {
  Peer server("ws-server.js");
  ConcurrentWritersAndAReader(server, "127.0.0.1:" + server.Ready());
}

TEST(WsConn, CloseFromAnotherThreadWakesTheReader) {
  Peer server("ws-server.js");
  auto c = MustConnect("127.0.0.1:" + server.Ready());
  ASSERT_TRUE(c.conn);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto f = ReadFrame(*c.reader);
    EXPECT_FALSE(f);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  c.conn->Close();
  EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); }, 3000));
  reader.join();
  EXPECT_EQ(Expect(server, "CLOSE "), "1006");
}

// ---------------------------------------------------------------- handshake

std::string KeyOf(const std::string& request) {
  std::smatch m;
  std::regex re("Sec-WebSocket-Key: ([A-Za-z0-9+/]{22}==)\r\n");
  return std::regex_search(request, m, re) ? m[1].str() : "";
}

TEST(WsHandshake, RequestBytes) {
  struct Row {
    std::string path, protocol, extra;
  };
  const Row rows[] = {
      {"/ws", "tty", "Sec-WebSocket-Protocol: tty\r\n"},
      {"/api/lives/broadcast/ws?streamId=s1&paneId=main", "", ""},
  };
  for (const Row& r : rows) {
    Peer server("raw-server.js");
    std::string host = "127.0.0.1:" + server.Ready();
    std::thread client([&] { (void)ConnectWithProtocol(host, r.path, r.protocol); });
    std::string req = Unb64(Expect(server, "REQUEST "));
    server.WriteLine("END");
    client.join();
    std::string key = KeyOf(req);
    ASSERT_EQ(key.size(), 24u) << req;
    EXPECT_EQ(req, "GET " + r.path + " HTTP/1.1\r\nHost: " + host +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: " + key + "\r\n" + r.extra + "\r\n");
  }
}

TEST(WsHandshake, KeysAreFresh) {
  Peer server("raw-server.js");
  std::string host = "127.0.0.1:" + server.Ready();
  std::set<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    std::thread client([&] { (void)Connect(host, "/"); });
    keys.insert(KeyOf(Unb64(Expect(server, "REQUEST "))));
    server.WriteLine("END");
    client.join();
  }
  EXPECT_EQ(keys.size(), 3u);
}

TEST(WsHandshake, NonSwitchingStatusIsRefusedAndClosed) {
  Peer server("raw-server.js");
  std::string host = "127.0.0.1:" + server.Ready();
  errors::Result<Connection> result = errors::Fail("not run");
  std::thread client([&] { result = ConnectWithProtocol(host, "/ws", "tty"); });
  Expect(server, "REQUEST ");
  server.WriteLine("REPLY " + B64("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  client.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "ws handshake: status 200");
  EXPECT_EQ(server.ReadLine(), "EOF");  // the client closed the connection
}

TEST(WsHandshake, GarbledReplyIsAHandshakeFailure) {
  Peer server("raw-server.js");
  std::string host = "127.0.0.1:" + server.Ready();
  errors::Result<Connection> result = errors::Fail("not run");
  std::thread client([&] { result = ConnectWithProtocol(host, "/ws", ""); });
  Expect(server, "REQUEST ");
  server.WriteLine("REPLY " + B64("SSH-2.0-OpenSSH\r\n\r\n"));
  client.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.rfind("ws handshake failed: ", 0), 0u) << result.error().message;
}

TEST(WsHandshake, PeerThatNeverAnswersTimesOut) {
  Peer server("raw-server.js");
  auto start = std::chrono::steady_clock::now();
  auto c = handshake("127.0.0.1:" + server.Ready(), "/", "", true, std::chrono::milliseconds(300), 4096);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(errors::Kind::kTimeout)) << c.error().message;
  EXPECT_EQ(c.error().message.rfind("ws handshake failed: ", 0), 0u) << c.error().message;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(Expect(server, "EOF"), "");
}

TEST(WsHandshake, EstablishedConnectionHasNoTimeLimit) {
  Peer server("ws-server.js");
  auto c = handshake("127.0.0.1:" + server.Ready(), "/", "", true, std::chrono::milliseconds(300), 4096);
  ASSERT_TRUE(c) << c.error().message;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    server.WriteLine("TEXT " + B64("late"));
  });
  auto msg = ReadMessage(*c->reader);
  later.join();
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(*msg, "late");
}

// A handshake that left no bytes over hands the reader an empty view, often
// with a null pointer; the sanitizer build ended every connection on it.
TEST(WsReader, StartsWithWhateverTheHandshakeLeftOver) {
  struct Row {
    std::string_view already_read;
    std::string want;
  };
  static const char kLeft[] = "ab";
  const Row rows[] = {
      {std::string_view{}, "cdef"},
      {std::string_view(kLeft, 0), "cdef"},
      {std::string_view(kLeft, 2), "abcdef"},
  };
  for (const Row& row : rows) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ConnPtr conn = Conn::Adopt(sv[0], true);
    ASSERT_EQ(write(sv[1], "cdef", 4), 4);
    close(sv[1]);
    Reader reader(conn, row.already_read);
    std::string got(row.want.size(), '\0');
    auto st = reader.ReadFull(got.data(), got.size());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(got, row.want);
    char more;
    auto end = reader.ReadFull(&more, 1);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, errors::Kind::kClosed);
  }
}

TEST(WsHandshake, ConnectLeavesTheFirstFrameToTheCallersReader) {
  Peer server("raw-server.js");
  std::string host = "127.0.0.1:" + server.Ready();
  errors::Result<ConnPtr> result = errors::Fail("not run");
  std::thread client([&] { result = Connect(host, "/api/lives/chat/ws"); });
  Expect(server, "REQUEST ");
  // The reply and a first frame in one write, as a server may send them.
  server.WriteLine("REPLY " + B64("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" +
                                  EncodeFrame(kOpText, R"({"type":"viewers","count":3})", nullptr)));
  client.join();
  ASSERT_TRUE(result) << result.error().message;
  Reader reader(*result);
  auto msg = ReadMessage(reader);
  ASSERT_TRUE(msg) << msg.error().message;
  EXPECT_EQ(*msg, R"({"type":"viewers","count":3})");
}

TEST(WsHandshake, LocalhostTriesEveryAddress) {
  // The server listens on 127.0.0.1 only; localhost may resolve to ::1 first.
  Peer server("ws-server.js");
  auto c = ConnectWithProtocol("localhost:" + server.Ready(), "/ws?x=1", "tty");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(Expect(server, "CONNECTED "), "tty /ws?x=1");
}

TEST(WsHandshake, DialFailures) {
  Peer server("raw-server.js");  // a port known to be taken, then freed below
  std::string port = server.Ready();
  struct Row {
    std::string host, path, fragment;
  };
  const Row rows[] = {
      {"localhost", "/", "missing port"},
      {"127.0.0.1:1", "/", "dial 127.0.0.1:1"},
      {"127.0.0.1:" + port, "/ws\r\nX-Evil: 1", "control character"},
  };
  for (const Row& r : rows) {
    auto c = ConnectWithProtocol(r.host, r.path, "");
    ASSERT_FALSE(c) << r.host;
    EXPECT_NE(c.error().message.find(r.fragment), std::string::npos) << c.error().message;
  }
}

// ---------------------------------------------------------------- TLS

// A self-signed certificate for the given subjectAltName, made at test time.
struct Cert {
  std::string cert, key;
};
Cert MakeCert(const Sandbox& sb, const std::string& name, const std::string& san) {
  Cert c{sb.Path(name + ".crt"), sb.Path(name + ".key")};
  auto r = proc::Run({.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", c.key, "-out", c.cert, "-days", "1", "-subj", "/CN=" + name,
                               "-addext", "subjectAltName=" + san},
                      .merge_output = true});
  EXPECT_TRUE(r && r->Ok()) << (r ? r->out : r.error().message);
  return c;
}

// The TLS context is made once per process with the trust store of that
// moment; each test runs as its own process, so each sees its SSL_CERT_FILE.

// 127.0.0.2 is not a local host by the tool's rule, so it is dialled with TLS.
constexpr const char* kTlsAddr = "127.0.0.2";

TEST(WsTLS, SelfSignedCertificateFailsVerification) {
  Sandbox sb;
  Cert cert = MakeCert(sb, "self", std::string("IP:") + kTlsAddr);
  Peer server("ws-server.js", {"--host", kTlsAddr, "--tls", cert.cert, cert.key});
  auto c = ConnectWithProtocol(std::string(kTlsAddr) + ":" + server.Ready(), "/", "");
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("certificate verify failed"), std::string::npos) << c.error().message;
}

TEST(WsTLS, TrustedCertificateForAnotherNameFails) {
  Sandbox sb;
  Cert cert = MakeCert(sb, "other", "DNS:other.example");
  testsupport::SetEnv("SSL_CERT_FILE", cert.cert.c_str());  // trusted, but not for this address
  Peer server("ws-server.js", {"--host", kTlsAddr, "--tls", cert.cert, cert.key});
  auto c = ConnectWithProtocol(std::string(kTlsAddr) + ":" + server.Ready(), "/", "");
  testsupport::SetEnv("SSL_CERT_FILE", std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message.find("certificate verify failed"), std::string::npos) << c.error().message;
}

TEST(WsTLS, TrustedCertificateCarriesFramesBothWays) {
  Sandbox sb;
  Cert cert = MakeCert(sb, "good", std::string("IP:") + kTlsAddr);
  testsupport::SetEnv("SSL_CERT_FILE", cert.cert.c_str());
  Peer server("ws-server.js", {"--host", kTlsAddr, "--tls", cert.cert, cert.key});
  ConcurrentWritersAndAReader(server, std::string(kTlsAddr) + ":" + server.Ready());
  testsupport::SetEnv("SSL_CERT_FILE", std::nullopt);
}

TEST(WsTLS, CloseFromAnotherThreadWakesTheReader) {
  Sandbox sb;
  Cert cert = MakeCert(sb, "good", std::string("IP:") + kTlsAddr);
  testsupport::SetEnv("SSL_CERT_FILE", cert.cert.c_str());
  Peer server("ws-server.js", {"--host", kTlsAddr, "--tls", cert.cert, cert.key});
  auto c = MustConnect(std::string(kTlsAddr) + ":" + server.Ready());
  testsupport::SetEnv("SSL_CERT_FILE", std::nullopt);
  ASSERT_TRUE(c.conn);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_FALSE(ReadFrame(*c.reader));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  // A writer is not held up by the blocked reader.
  EXPECT_TRUE(SendText(*c.conn, "still writable"));
  EXPECT_EQ(ParseMsg(Expect(server, "MSG ")).sha256, Sha256Hex("still writable"));
  c.conn->Close();
  EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); }, 3000));
  reader.join();
}

}  // namespace
}  // namespace orvane::websocket
