/*
 * Holds the PIN join check and its guess limiter to known answers, tables and simulated floods. A
 * PIN and a stream name give a key (JoinKey), a key and a nonce give a proof (JoinProof), and
 * ProofMatches accepts a proof only if key, nonce and proof are well formed and belong together.
 * Guesses counts wrong codes by address key, by connection and by stream: a caller asks Check for
 * the wait that is left, then reports a failure to Wrong, whose verdict can close the connection,
 * lock the address or alert the owner. Time is passed in as an argument, so days go by without
 * sleeping.
 */
#include "internal/serve/joincode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace orvane::serve {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Time = Guesses::Clock::time_point;

// Known answers computed with Python's hashlib.pbkdf2_hmac('sha256', ...,
// 20000, 32) and hmac.new(..., hashlib.sha256) when these tests were written;
// tests/web/sha256_test.js holds the page's code to the same values.
constexpr const char* kKey123456 = "652cf233bb7d0a1d26590122b88f58165da2063b4aa8820175078f26d5562e53";
// The nonce has the shape NewNonce gives, 32 lowercase hex digits; kProof is the answer for this
// nonce under kKey123456.
constexpr const char* kNonce = "00112233445566778899aabbccddeeff";
constexpr const char* kProof = "67ed58ab371f0791cb92ccda1daa271fad85b8118a6ff404ab9298d0b6b94608";

TEST(JoinKey, KnownAnswers) {
  // Fatal, so that a changed iteration count shows up as just that and not as five wrong keys.
  ASSERT_EQ(kJoinKeyIterations, 20000) << "the known answers below were computed for 20000 iterations";
  const struct {
    const char* pin;
    const char* stream;
    const char* key;
  } cases[] = {
      {"123456", "a1b2c3d4", kKey123456},
      {"000000", "a1b2c3d4", "5185fb83997cc08cacc897b4611d632b5e818108c1d9250e0dc29aee13714612"},
      {"123456", "f0e1d2c3", "4f2cc7b5a4eb3e8af97c678df5ef70f38d9f925462de8bbaa6cdabcfd5c3f1cd"},
      {"", "x", "305c831523f87dfcaeca458de3cc7257c80a8b8672a4576a13991a0637b47135"},
      {"4711", "strom-\xc3\x9f-\xe3\x82\xb9\xe3\x83\x88\xe3\x83\xaa\xe3\x83\xbc\xe3\x83\xa0",
       "11ae691a5a7483c3f2b065f37b2c295977343f06bc741118e878349f81292e88"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinKey(c.pin, c.stream), c.key) << c.pin << " " << c.stream;
}

TEST(JoinProof, KnownAnswers) {
  const std::pair<const char*, const char*> cases[] = {
      {kNonce, kProof},
      {"ffeeddccbbaa99887766554433221100", "dc639d371e2b98a3ad5c8e4f24ade471357683151ced8adf14913f9c4467d3c0"},
      {"", "bd0656358196211b5b003055b2ced7c758a9bbbe5fa33221fb1d572eea7950a6"},
  };
  // JoinProof takes any nonce text, even an empty one; refusing a badly shaped nonce is left to
  // ProofMatches.
  for (auto [nonce, proof] : cases) EXPECT_EQ(JoinProof(kKey123456, nonce), proof) << nonce;
  // A key that is not 64 lowercase hex digits gives an empty proof. The last one here is
  // kKey123456 less its final digit, 63 in all.
  for (const char* key : {"", "652C", "zz", "652cf233bb7d0a1d26590122b88f58165da2063b4aa8820175078f26d5562e5"})
    EXPECT_EQ(JoinProof(key, kNonce), "") << key;
}

TEST(ProofMatches, TheRightProofAndNothingElse) {
  // The unchanged triple must pass first: only then does each refusal below come from the one
  // thing its case alters.
  ASSERT_TRUE(ProofMatches(kKey123456, kNonce, kProof));

  const std::string key = kKey123456;
  const std::string nonce = kNonce;
  const std::string proof = kProof;
  auto upper = [](std::string s) {
    // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // The same PIN on another stream, and a PIN one digit off on the same stream: a key is bound to
  // both, so neither may open what kKey123456 opens.
  const std::string other_stream_key = JoinKey("123456", "f0e1d2c3");
  const std::string other_pin_key = JoinKey("123457", "a1b2c3d4");
  const std::string other_nonce = "ffeeddccbbaa99887766554433221100";
  const struct {
    const char* what;
    // Strings and not char pointers, because one case starts with a NUL: a pointer would end
    // there, while the string keeps its 64 characters.
    std::string key, nonce, proof;
  } cases[] = {
      {"proof in upper case", key, nonce, upper(proof)},
      {"proof cut short", key, nonce, proof.substr(0, 63)},
      {"proof with a digit more", key, nonce, proof + "0"},
      {"proof empty", key, nonce, ""},
      {"proof not hex", key, nonce, "g" + proof.substr(1)},
      {"proof with a NUL", key, nonce, std::string("\0", 1) + proof.substr(1)},
      {"proof of another nonce", key, nonce, JoinProof(key, other_nonce)},
      {"proof for another stream's key", key, nonce, JoinProof(other_stream_key, nonce)},
      {"proof for another PIN's key", key, nonce, JoinProof(other_pin_key, nonce)},
      {"the key itself as proof", key, nonce, key},
      {"the old unsalted PIN hash as proof", key, nonce,
       "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92"},
      {"key in upper case", upper(key), nonce, proof},
      {"key cut short", key.substr(0, 62), nonce, proof},
      {"key empty", "", nonce, proof},
      {"key not hex", "x" + key.substr(1), nonce, proof},
      // A proof the key does give for these nonces: the nonce's shape is
      // refused, not only its value.
      {"nonce in upper case", key, upper(nonce), JoinProof(key, upper(nonce))},
      {"nonce cut short", key, nonce.substr(0, 31), JoinProof(key, nonce.substr(0, 31))},
      {"nonce with a digit more", key, nonce + "0", JoinProof(key, nonce + "0")},
      {"nonce empty (a failed random source)", key, "", JoinProof(key, "")},
      {"nonce not hex", key, "-" + nonce.substr(1), JoinProof(key, "-" + nonce.substr(1))},
  };
  // The key cut to 62 digits still makes whole bytes, so it is the length that has to be refused
  // there, not the decoding.
  for (const auto& c : cases) EXPECT_FALSE(ProofMatches(c.key, c.nonce, c.proof)) << c.what;

  for (size_t i = 0; i < proof.size(); ++i) {
    std::string tampered = proof;
    // The new digit always differs and is still lowercase hex, so only the comparison can refuse
    // it: 67ed... becomes 07ed... at i = 0, and a 0 turns into a 1.
    tampered[i] = tampered[i] == '0' ? '1' : '0';
    EXPECT_FALSE(ProofMatches(key, nonce, tampered)) << "digit " << i << " changed";
  }
}

TEST(NewNonce, FreshLowercaseHexThatProofsWorkWith) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = NewNonce();
    ASSERT_EQ(n.size(), 32u);
    ASSERT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
    seen.insert(n);
  }
  // 32 hex digits are 128 bits, so a repeat among 1000 draws means a broken source and not bad
  // luck.
  EXPECT_EQ(seen.size(), 1000u);
  // The set is sorted: its first and last members are two different nonces as long as it holds
  // more than one. A proof made for the first must fail for the last.
  const std::string n = *seen.begin();
  EXPECT_TRUE(ProofMatches(kKey123456, n, JoinProof(kKey123456, n)));
  EXPECT_FALSE(ProofMatches(kKey123456, *seen.rbegin(), JoinProof(kKey123456, n)));
}

TEST(AddressKey, Table) {
  // The key under which guesses are counted: IPv4 as it stands, IPv4 mapped into IPv6 as plain
  // IPv4, other IPv6 cut to its first four groups. Brackets and the zone after % are dropped, and
  // text that is no address comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"::1", "::/64"},
      {"", ""},
      {"not-an-address", "not-an-address"},
      {"1.2.3", "1.2.3"},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(AddressKey(ip), want) << ip;
  // Text that does not parse is cut to 64 characters, so a key has a bounded size whatever the
  // caller passes.
  EXPECT_EQ(AddressKey(std::string(1000, 'x')), std::string(64, 'x'));
}

// --- Guesses ---

struct Step {
  int at_ms;  // since the start
  // Counted apart from the address: the last sequence stays on connection 7 while its address
  // changes with each step.
  uint64_t connection;
  const char* ip;
  bool close;  // the verdict closes the connection
  // Seconds the verdict asks the address to wait, 0 for no lockout; Check must report the same
  // number at the same instant.
  int lockout_s;
};

// One run against a Guesses of its own, with steps in order of time; what names the run in failure
// messages.
struct Sequence {
  const char* what;
  std::vector<Step> steps;
};

TEST(Guesses, Sequences) {
  // The window is a little under a full minute wide: a guess at 0 still counts at 59'999 ms but no
  // longer at 60'000. In the second sequence the guess at 60'500 is therefore the fifth, after
  // those at 1'000, 2'000, 3'000 and 60'000.
  const Sequence cases[] = {
      {"five wrong within a minute close and lock",
       {{0, 1, "192.0.2.1", false, 0},
        {10'000, 1, "192.0.2.1", false, 0},
        {20'000, 1, "192.0.2.1", false, 0},
        {30'000, 1, "192.0.2.1", false, 0},
        {59'999, 1, "192.0.2.1", true, 60}}},
      {"four, then one more a minute after the first, stay open",
       {{0, 1, "192.0.2.1", false, 0},
        {1'000, 1, "192.0.2.1", false, 0},
        {2'000, 1, "192.0.2.1", false, 0},
        {3'000, 1, "192.0.2.1", false, 0},
        {60'000, 1, "192.0.2.1", false, 0},
        // Four within the minute up to here (1, 2, 3 and 60 s); the fifth is this one.
        {60'500, 1, "192.0.2.1", true, 60}}},
      {"one address across its connections",
       {{0, 1, "192.0.2.1", false, 0},
        {1, 2, "192.0.2.1", false, 0},
        {2, 3, "192.0.2.1", false, 0},
        {3, 4, "192.0.2.1", false, 0},
        {4, 5, "192.0.2.1", true, 60}}},
      {"different IPv4 addresses do not share",
       {{0, 1, "192.0.2.1", false, 0},
        {1, 2, "192.0.2.2", false, 0},
        {2, 3, "192.0.2.3", false, 0},
        {3, 4, "192.0.2.4", false, 0},
        {4, 5, "192.0.2.5", false, 0},
        {5, 6, "192.0.2.1", false, 0}}},
      {"addresses in one /64 share",
       {{0, 1, "2001:db8:1:2::1", false, 0},
        {1, 2, "2001:db8:1:2::2", false, 0},
        {2, 3, "2001:db8:1:2:ffff::", false, 0},
        {3, 4, "2001:db8:1:2:1:2:3:4", false, 0},
        {4, 5, "2001:db8:1:2::5", true, 60}}},
      {"different /64s do not share",
       {{0, 1, "2001:db8:1:2::1", false, 0},
        {1, 2, "2001:db8:1:3::1", false, 0},
        {2, 3, "2001:db8:1:4::1", false, 0},
        {3, 4, "2001:db8:2:2::1", false, 0},
        {4, 5, "2001:db9:1:2::1", false, 0}}},
      {"a mapped IPv4 address is the IPv4 address",
       {{0, 1, "::ffff:192.0.2.9", false, 0},
        {1, 2, "192.0.2.9", false, 0},
        {2, 3, "::ffff:192.0.2.9", false, 0},
        {3, 4, "192.0.2.9", false, 0},
        {4, 5, "::ffff:192.0.2.9", true, 60}}},
      {"one connection from changing addresses",
       {{0, 7, "192.0.2.1", false, 0},
        {1, 7, "192.0.2.2", false, 0},
        {2, 7, "192.0.2.3", false, 0},
        {3, 7, "192.0.2.4", false, 0},
        {4, 7, "192.0.2.5", true, 60}}},
  };
  for (const auto& c : cases) {
    Guesses g;
    const Time t0{};
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const Time now = t0 + milliseconds(s.at_ms);
      // Before each step the address must be free, since Wrong does not count codes from an
      // address that is waiting.
      ASSERT_EQ(g.Check(s.ip, now), seconds(0)) << c.what << ", step " << i;
      const WrongCode v = g.Wrong(s.connection, s.ip, "stream", now);
      EXPECT_EQ(v.close, s.close) << c.what << ", step " << i;
      EXPECT_EQ(v.lockout, seconds(s.lockout_s)) << c.what << ", step " << i;
      EXPECT_FALSE(v.alert_owner) << c.what << ", step " << i;
      if (s.close) {
        EXPECT_EQ(g.Check(s.ip, now), seconds(s.lockout_s)) << c.what << ", step " << i;
      }
    }
  }
}

// Five wrong codes from ip at now; the verdict of the last.
WrongCode FiveWrong(Guesses& g, const char* ip, Time now, uint64_t connection = 1) {
  WrongCode v;
  // All at one instant, so no guess leaves the window before the last one. The address must not be
  // waiting at now, or none of them counts.
  for (int i = 0; i < kGuessesPerWindow; ++i) v = g.Wrong(connection, ip, "stream", now);
  return v;
}

TEST(Guesses, LockedOutAddressWaitsAndIsNotCounted) {
  Guesses g;
  const Time t0{};
  ASSERT_TRUE(FiveWrong(g, "192.0.2.1", t0).close);
  // Time since the lockout began and the wait then reported, rounded up to whole seconds: after
  // 59'001 ms there are 999 ms left, which reads as 1. Rounding down would send a client back too
  // early.
  const std::pair<milliseconds, seconds> waits[] = {
      {milliseconds(0), seconds(60)},     {milliseconds(1), seconds(60)},     {milliseconds(59'001), seconds(1)},
      {milliseconds(59'999), seconds(1)}, {milliseconds(60'000), seconds(0)},
  };
  for (auto [after, left] : waits) EXPECT_EQ(g.Check("192.0.2.1", t0 + after), left) << after.count() << " ms";
  // The mapped form has the same address key, so it shares the lockout.
  EXPECT_EQ(g.Check("::ffff:192.0.2.1", t0), seconds(60));
  EXPECT_EQ(g.Check("192.0.2.2", t0), seconds(0)) << "another address is not locked";

  // Codes from it while it waits are refused without counting: a stream sees
  // 5 guesses, not 5 + 200, and the next window starts empty.
  for (int i = 0; i < 200; ++i) {
    const WrongCode v = g.Wrong(2, "192.0.2.1", "stream", t0 + seconds(30));
    EXPECT_TRUE(v.close);
    // Half of the 60 seconds is over, and further tries neither lengthen the wait nor start it
    // again.
    EXPECT_EQ(v.lockout, seconds(30));
    EXPECT_FALSE(v.alert_owner);
  }
  const Time after = t0 + seconds(60);
  // Connection 3 has no guesses yet, so these four test the address's count alone: had the refused
  // codes counted, one of them would close.
  for (int i = 0; i < kGuessesPerWindow - 1; ++i) EXPECT_FALSE(g.Wrong(3, "192.0.2.1", "stream", after).close);
  EXPECT_EQ(g.Wrong(3, "192.0.2.1", "stream", after).lockout, seconds(120)) << "the second lockout doubles";
  // The stream has seen two windows of five so far. The loop fills it up to the limit, each guess
  // from a new connection and address so that none reaches five.
  uint64_t counted = 2 * kGuessesPerWindow;
  for (; counted < kStreamAlertGuesses; ++counted)
    EXPECT_FALSE(g.Wrong(100 + counted, "198.51.100." + std::to_string(counted), "stream", after).alert_owner);
  // The alert comes with the first guess past kStreamAlertGuesses. If the 200 refused codes had
  // counted for the stream, it would have come earlier.
  EXPECT_TRUE(g.Wrong(99, "203.0.113.1", "stream", after).alert_owner);
}

TEST(Guesses, LockoutsDoubleUpToAnHourAndAreForgottenAfterACleanDay) {
  Guesses g;
  Time now{};
  // Each lockout is twice the one before, held at 60 minutes: after 32 comes 60 and not 64.
  const int want_minutes[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  for (int m : want_minutes) {
    const WrongCode v = FiveWrong(g, "2001:db8::1", now);
    ASSERT_TRUE(v.close);
    EXPECT_EQ(v.lockout, minutes(m));
    // The next five start the moment this lockout ends; any earlier and they would be refused
    // without counting, and nothing would double.
    now += v.lockout;
  }

  // After lockouts of 1, 2 and 4 minutes, clean for a day less a second: the
  // doubling goes on; a whole day: it starts again.
  const struct {
    seconds clean;
    minutes want;
  } cases[] = {{hours(24) - seconds(1), minutes(8)}, {hours(24), minutes(1)}};
  for (const auto& c : cases) {
    Guesses h;
    Time t{};
    // The lockouts add up to 1 + 2 + 4 = 7 minutes, so t stands where the third one ends, and the
    // clean time is measured from there.
    for (int i = 0; i < 3; ++i) t += FiveWrong(h, "203.0.113.5", t).lockout;
    t += c.clean;
    EXPECT_EQ(FiveWrong(h, "203.0.113.5", t).lockout, c.want) << c.clean.count() << " s clean";
  }
}

TEST(Guesses, StreamAlertFiresOncePastTheLimitAndAgainAfterReset) {
  Guesses g;
  const Time t0{};
  int ip = 0;
  // Each guess from its own address so that no lockout intervenes.
  auto wrong = [&](const char* stream) {
    // Spread over the last three parts of a 10.x.y.z address: 300 gives 10.0.1.44. The counter
    // runs on through both rounds, so no address or connection number comes twice.
    ++ip;
    const std::string address =
        "10." + std::to_string(ip >> 16) + "." + std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
    return g.Wrong(static_cast<uint64_t>(ip), address, stream, t0).alert_owner;
  };
  // The second round repeats the first on the same object: it passes only if ResetStream clears
  // both the count and the fact that the alert has fired.
  for (int round = 0; round < 2; ++round) {
    for (uint64_t i = 1; i <= kStreamAlertGuesses; ++i) ASSERT_FALSE(wrong("a")) << "round " << round << ", " << i;
    EXPECT_TRUE(wrong("a")) << "round " << round;
    // Once fired, the alert stays quiet however many guesses follow.
    for (int i = 0; i < 500; ++i) ASSERT_FALSE(wrong("a")) << "round " << round << ", past the limit";
    for (uint64_t i = 1; i <= kStreamAlertGuesses; ++i) ASSERT_FALSE(wrong("b")) << "another stream counts apart";
    g.ResetStream("a");
    // Stream b stands exactly at the limit, so without this its first guess in the next round
    // would raise the alert.
    g.ResetStream("b");
  }
}

TEST(Guesses, FloodOfAddressesStaysBoundedAndKeepsLockouts) {
  Guesses g;
  const Time t0{};
  ASSERT_TRUE(FiveWrong(g, "192.0.2.1", t0, 0).close);
  // Forgetting the connection leaves the lockout in place, because that belongs to the address;
  // the check after the flood relies on it.
  g.Forget(0);

  // A million addresses, one wrong code each (IPv6 /64s and IPv4 in turn),
  // each on a connection that then closes.
  size_t most = 0;
  for (uint32_t i = 1; i <= 1'000'000; ++i) {
    char ip[64];
    if (i % 2) {
      // The upper and lower 16 bits of i fill the third and fourth groups, so each odd i has a /64
      // of its own: 65537 gives 2001:db8:1:1::1.
      std::snprintf(ip, sizeof ip, "2001:db8:%x:%x::1", i >> 16, i & 0xffff);
    } else {
      std::snprintf(ip, sizeof ip, "10.%u.%u.%u", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    }
    // A hundred guesses share each millisecond, so the million takes 10 seconds. That is well
    // inside one window: the table has to stay small by its cap, not because entries grow old.
    g.Wrong(i, ip, "stream", t0 + milliseconds(i / 100));
    g.Forget(i);
    most = std::max(most, g.TrackedAddresses());
  }
  EXPECT_LE(most, kMaxAddresses);
  EXPECT_GE(g.Check("192.0.2.1", t0 + seconds(10)), seconds(49)) << "the locked-out address was dropped";

  // A day later nothing of it is left but the address that speaks then.
  g.Wrong(1, "192.0.2.200", "stream", t0 + hours(25));
  // Only Wrong was told the later time, so it clears out old entries by itself.
  EXPECT_EQ(g.TrackedAddresses(), 1u);
}

TEST(Guesses, LockedOutAddressesOutlastTheCapUpToTheHardOne) {
  // Small caps keep the arithmetic below easy to follow: addresses is where quiet entries start to
  // give way, hard is the bound that holds for locked-out ones too.
  const Guesses::Caps caps{.addresses = 1000, .hard = 1500};
  Guesses g(caps);
  const Time t0{};
  for (uint32_t i = 1; i <= 900; ++i)
    g.Wrong(i, "10.0." + std::to_string(i >> 8) + "." + std::to_string(i & 255), "s", t0);
  ASSERT_EQ(g.TrackedAddresses(), 900u);

  // The one locked out first waits longest: it stays to the end.
  ASSERT_EQ(FiveWrong(g, "192.0.2.1", t0, 0).lockout, minutes(1));
  // The second lockout starts when the first ends and runs to t0 + 3 minutes, later than any
  // lockout set in the loop below.
  ASSERT_EQ(FiveWrong(g, "192.0.2.1", t0 + minutes(1), 0).lockout, minutes(2));
  const Time later = t0 + minutes(1);
  size_t most = 0;
  for (uint32_t i = 1; i <= caps.hard + 100; ++i) {
    char ip[64];
    // i is printed in hex as the fourth group, so each one is a separate /64; the checks at the
    // end name 101 as 65 and 102 as 66.
    std::snprintf(ip, sizeof ip, "2001:db8:ffff:%x::1", i);
    // Each address is locked a millisecond after the one before, so they come free in the order of
    // i.
    ASSERT_TRUE(FiveWrong(g, ip, later + milliseconds(i), i).close) << i;
    g.Forget(i);
    most = std::max(most, g.TrackedAddresses());
    // 901 at the start (900 quiet and 192.0.2.1): the quiet ones make room
    // until the 999th, then the locked-out ones pass the cap.
    if (i == 999 || i == 1000) {
      EXPECT_EQ(g.TrackedAddresses(), caps.addresses + (i - 999)) << i;
    }
  }
  EXPECT_EQ(most, caps.hard);
  EXPECT_EQ(g.TrackedAddresses(), caps.hard);
  // Past the hard cap those soonest free went first: the first 101 locked.
  const Time soon = later + seconds(1);
  // A dropped address is simply unknown again: its wait reads 0 although its minute had hardly
  // begun.
  EXPECT_EQ(g.Check("2001:db8:ffff:1::1", soon), seconds(0));
  EXPECT_EQ(g.Check("2001:db8:ffff:65::1", soon), seconds(0));
  // Locked at 102 ms and asked at 1000 ms, it has 59.102 seconds left, rounded up to 60.
  EXPECT_EQ(g.Check("2001:db8:ffff:66::1", soon), seconds(60));
  EXPECT_EQ(g.Check("192.0.2.1", soon), seconds(119));
}

}  // namespace
}  // namespace orvane::serve
