#include "websocket/websocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "support/base64.h"
#include "support/peer.h"
#include "support/sandbox.h"

namespace orvane::websocket {
namespace {

using testsupport::Peer;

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

// ws's "MSG <type> <base64>" as (type, payload).
std::pair<std::string, std::string> ParseMsg(const std::string& rest) {
  const size_t space = rest.find(' ');
  if (space == std::string::npos) return {rest, ""};
  return {rest.substr(0, space), Unb64(rest.substr(space + 1))};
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

// The codec serves the server's end of a connection (orvane-ttyd's), so it
// is tested there: a ws client (tests/peers/ws-client.js) dials a socket the
// test listens on, and the test answers its upgrade with AcceptKey, which ws
// checks, and reads and writes frames on the adopted socket.
struct ServerEnd {
  std::unique_ptr<Peer> client;
  ConnPtr conn;
  std::unique_ptr<Reader> reader;
};

// Reads the upgrade request on fd and answers it. ws sends nothing more
// before the answer, so whatever arrives up to the blank line is the request.
errors::Status AnswerUpgrade(int fd) {
  std::string request;
  char buf[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return errors::Fail("no upgrade request", errors::Kind::kTimeout);
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return errors::Fail("upgrade request cut short", errors::Kind::kClosed);
    request.append(buf, static_cast<size_t>(n));
  }
  static constexpr std::string_view kKey = "\r\nsec-websocket-key:";
  std::string lower = request;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const size_t at = lower.find(kKey);
  if (at == std::string::npos) return errors::Fail("no key in the upgrade request");
  const size_t start = request.find_first_not_of(' ', at + kKey.size());
  const std::string key = request.substr(start, request.find("\r\n", start) - start);
  const std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n\r\n";
  if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
    return errors::Fail("upgrade answer: " + errors::Errno(errno));
  return {};
}

// A listening socket on 127.0.0.1 and its port, or -1.
std::pair<int, int> Listen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(sa.sin_port)};
}

// A ws client connected to the test's own end. The accepting thread is
// joined before this returns: the peer waits for the handshake to finish.
ServerEnd AcceptWsClient() {
  ServerEnd end;
  const auto [listener, port] = Listen();
  if (listener < 0) {
    ADD_FAILURE() << "cannot listen: " << errors::Errno(errno);
    return end;
  }
  std::thread accepting([&end, fd = listener] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    const int sock = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) return;
    end.conn = Conn::Adopt(sock, true);
    if (auto st = AnswerUpgrade(sock); !st) {
      ADD_FAILURE() << "upgrade: " << st.error().message;
      return;
    }
    end.reader = std::make_unique<Reader>(end.conn);
  });
  end.client = std::make_unique<Peer>("ws-client.js", std::vector<std::string>{"ws://127.0.0.1:" + std::to_string(port) + "/"});
  accepting.join();
  close(listener);
  EXPECT_EQ(end.client->Ready(), "open -");  // ws accepted our Sec-WebSocket-Accept
  if (end.client->Ready() != "open -") end.reader.reset();
  return end;
}

// A whole final frame from the server's end, unmasked.
errors::Status Send(Conn& conn, uint8_t opcode, std::string_view payload) {
  return conn.WriteAll(EncodeFrame(opcode, payload, nullptr));
}

TEST(WsFrames, ClientFramesOfEveryLengthFormAreReadWhole) {
  ServerEnd s = AcceptWsClient();
  ASSERT_TRUE(s.reader);
  for (size_t len : {0, 125, 126, 65535, 65536, 1 << 20}) {
    SCOPED_TRACE(len);
    for (auto [cmd, op] : {std::pair{"TEXT", kOpText}, std::pair{"BINARY", kOpBinary}}) {
      std::string payload = op == kOpText ? std::string(len, 'x') : Pattern(len, 3);
      s.client->WriteLine(std::string(cmd) + " " + B64(payload));
      auto f = ReadFrame(*s.reader);
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(f->opcode, op);
      EXPECT_TRUE(f->masked);  // a client always masks
      EXPECT_EQ(f->payload, payload);
    }
  }
}

TEST(WsFrames, ServerFramesOfEveryLengthFormReachWsIntact) {
  ServerEnd s = AcceptWsClient();
  ASSERT_TRUE(s.reader);
  for (size_t len : {0, 125, 126, 65535, 65536}) {
    SCOPED_TRACE(len);
    std::string payload = Pattern(len, 5);
    ASSERT_TRUE(Send(*s.conn, kOpBinary, payload));
    EXPECT_EQ(ParseMsg(Expect(*s.client, "MSG ")), std::pair(std::string("binary"), payload));
    std::string text(len, 'y');
    ASSERT_TRUE(Send(*s.conn, kOpText, text));
    EXPECT_EQ(ParseMsg(Expect(*s.client, "MSG ")), std::pair(std::string("text"), text));
  }
}

// A frame is unmasked with whatever key it carries, and one that came
// unmasked (which no client should send) is taken as it is; the frame says which.
TEST(WsFrames, MaskedAndUnmaskedFramesAreReadAsSent) {
  ServerEnd s = AcceptWsClient();
  ASSERT_TRUE(s.reader);
  const uint8_t key[4] = {0xde, 0xad, 0xbe, 0xef};
  for (bool masked : {true, false}) {
    for (size_t len : {0, 5, 126, 70000}) {
      SCOPED_TRACE(std::to_string(len) + (masked ? " masked" : " unmasked"));
      std::string payload = Pattern(len, 9);
      s.client->WriteLine("RAW " + B64(EncodeFrame(kOpBinary, payload, masked ? key : nullptr)));
      auto f = ReadFrame(*s.reader);
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(f->masked, masked);
      EXPECT_EQ(f->payload, payload);
    }
  }
}

TEST(WsFrames, PingPongAndClose) {
  ServerEnd s = AcceptWsClient();
  ASSERT_TRUE(s.reader);
  s.client->WriteLine("PING " + B64("are you there"));
  auto f = ReadFrame(*s.reader);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kOpPing);
  EXPECT_EQ(f->payload, "are you there");
  ASSERT_TRUE(Send(*s.conn, kOpPong, f->payload));
  EXPECT_EQ(Expect(*s.client, "PONG "), B64("are you there"));

  ASSERT_TRUE(Send(*s.conn, kOpPing, "hi"));
  f = ReadFrame(*s.reader);  // ws answers pings on its own
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kOpPong);
  EXPECT_EQ(f->payload, "hi");

  s.client->WriteLine("CLOSE 4001");
  f = ReadFrame(*s.reader);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, kOpClose);
  EXPECT_EQ(f->payload, std::string("\x0f\xa1", 2));
  ASSERT_TRUE(SendClose(*s.conn, kCloseNormal, ""));
  s.conn->Close();
  EXPECT_EQ(Expect(*s.client, "CLOSE "), "1000");  // the code the server sent back
}

TEST(WsFrames, OversizeAnnouncementIsRefused) {
  auto len64 = [](uint64_t n) {
    std::string h = "\x82\xff";
    for (int s = 56; s >= 0; s -= 8) h += static_cast<char>((n >> s) & 0xFF);
    return h + "abcd";  // the masking key
  };
  for (const std::string& header : {len64(uint64_t{1} << 62), len64(kMaxPayloadBytes + 1)}) {
    ServerEnd s = AcceptWsClient();
    ASSERT_TRUE(s.reader);
    s.client->WriteLine("RAW " + B64(header));
    auto f = ReadFrame(*s.reader);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(errors::Kind::kInvalid));
    EXPECT_NE(f.error().message.find("too large"), std::string::npos) << f.error().message;
    EXPECT_EQ(Expect(*s.client, "CLOSE "), "1009");
  }
  // The limit itself is accepted.
  ServerEnd s = AcceptWsClient();
  ASSERT_TRUE(s.reader);
  std::string big = Pattern(kMaxPayloadBytes, 1);
  s.client->WriteLine("BINARY " + B64(big));
  auto f = ReadFrame(*s.reader);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(f->payload.size(), kMaxPayloadBytes);
  EXPECT_EQ(f->payload, big);
}

// A frame with the given first byte (FIN, reserved bits, opcode) as a client
// sends it, masked.
std::string RawFrame(uint8_t first, const std::string& payload) {
  const uint8_t key[4] = {0x3c, 0x91, 0x07, 0xe2};
  std::string f = EncodeFrame(kOpBinary, payload, key);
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
    ServerEnd s = AcceptWsClient();
    ASSERT_TRUE(s.reader);
    for (const std::string& cmd : row.commands) {
      size_t space = cmd.find(' ');
      s.client->WriteLine(cmd.substr(0, space) + " " + B64(cmd.substr(space + 1)));
    }
    for (const auto& [op, payload] : row.want) {
      auto f = ReadFrame(*s.reader);
      ASSERT_TRUE(f) << f.error().message;
      EXPECT_EQ(f->opcode, op);
      EXPECT_TRUE(f->masked);
      EXPECT_EQ(f->payload.size(), payload.size());
      EXPECT_EQ(f->payload, payload);
    }
    // Nothing more came: the next frame is the one sent now.
    s.client->WriteLine("TEXT " + B64("end"));
    auto f = ReadFrame(*s.reader);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->payload, "end");
  }
}

// What the protocol forbids fails the connection: the read is refused and
// the client is sent a close frame with 1002 (1009 for a message over the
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
    ServerEnd s = AcceptWsClient();
    ASSERT_TRUE(s.reader);
    s.client->WriteLine("RAW " + B64(row.raw));
    auto f = ReadFrame(*s.reader);
    ASSERT_FALSE(f) << "read opcode " << int(f->opcode);
    EXPECT_TRUE(f.error().Is(errors::Kind::kInvalid)) << f.error().message;
    EXPECT_NE(f.error().message.find(row.error), std::string::npos) << f.error().message;
    EXPECT_EQ(Expect(*s.client, "CLOSE "), row.code);
  }
}

// Just under the limit, a message in fragments is taken whole.
TEST(WsFrames, FragmentedMessageUpToTheLimit) {
  ServerEnd s = AcceptWsClient();
  ASSERT_TRUE(s.reader);
  std::string big = Pattern(kMaxPayloadBytes - 1, 2);
  s.client->WriteLine("BINARY_PART " + B64(big));
  s.client->WriteLine("BINARY " + B64("z"));
  auto f = ReadFrame(*s.reader);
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
      {"\x82\xfe\x01", "unexpected end of stream"},
      {"\x82\x85\x01\x02", "unexpected end of stream"},
      {"\x82\x85\x01\x02\x03\x04hel", "unexpected end of stream"},
      {"\x02\x81\x01\x02\x03\x04" "a", "unexpected end of stream"},  // a fragmented message cut between frames
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(B64(r.raw));
    ServerEnd s = AcceptWsClient();
    ASSERT_TRUE(s.reader);
    if (!r.raw.empty()) s.client->WriteLine("RAW " + B64(r.raw));
    s.client->WriteLine("END");
    auto f = ReadFrame(*s.reader);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, r.error);
    EXPECT_TRUE(f.error().Is(errors::Kind::kClosed));
  }
}

// Several writers and one reader on one connection (orvane-ttyd's pinger
// and its output): every frame must arrive whole.
TEST(WsFrames, ConcurrentWritersAndAReader) {
  ServerEnd s = AcceptWsClient();
  ASSERT_TRUE(s.reader);
  s.client->WriteLine("ECHO");
  ASSERT_EQ(s.client->ReadLine(), "ECHOING");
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
      auto f = ReadFrame(*s.reader);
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
      for (auto& p : payloads[w]) EXPECT_TRUE(Send(*s.conn, kOpBinary, p));
    });
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(echoed, sent);
}

TEST(WsConn, CloseFromAnotherThreadWakesTheReader) {
  ServerEnd s = AcceptWsClient();
  ASSERT_TRUE(s.reader);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto f = ReadFrame(*s.reader);
    EXPECT_FALSE(f);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done);
  s.conn->Close();
  EXPECT_TRUE(testsupport::WaitFor([&] { return done.load(); }, 3000));
  reader.join();
  EXPECT_EQ(Expect(*s.client, "CLOSE "), "1006");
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

}  // namespace
}  // namespace orvane::websocket
