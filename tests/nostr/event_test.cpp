#include "nostr/event/event.hpp"
#include "nostr/event/keys.hpp"

#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace nostr {
namespace {

const std::string kSecret3 = "0000000000000000000000000000000000000000000000000000000000000003";
const std::string kPub3 = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
const std::string kSecretB = "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef";

// Unsigned: ID, PubKey and Sig stay empty. The content holds a newline, quotes, a backslash and a
// non-ASCII letter, so signing it also goes through the escaper.
Event longForm() {
  Event ev;
  ev.CreatedAt = 1700000000;
  ev.Kind = 30023;
  ev.Tags = {{"d", "quorvell/2026-01-02/slug"}, {"t", "quorvell"}, {"a", "30023:ab:cd", "", "root"}};
  ev.Content = "# Title\n\nBody with \"quotes\" and \\ and é.";
  return ev;
}

// Serialize doesn't check the pubkey, so "pk" goes in as it stands. The leading 0 is a fixed part
// of the array, a negative time is printed with its sign, and untouched tags still give [].
TEST(Serialize, EmptyEventLayout) {
  Event ev;
  ev.PubKey = "pk";
  ev.CreatedAt = -5;
  ev.Kind = 1;
  EXPECT_EQ(ev.Serialize(), R"([0,"pk",-5,1,[],""])");
}

// A tag without elements has to stay as [] inside the list. Dropping it would change the
// serialized text, and with it the id.
TEST(Serialize, TagsLayout) {
  Event ev;
  ev.PubKey = kPub3;
  ev.CreatedAt = 1700000000;
  ev.Kind = 30023;
  ev.Tags = {{}, {"d", "x"}, {"a", "b", "c"}};
  ev.Content = "hi";
  EXPECT_EQ(ev.Serialize(), "[0,\"" + kPub3 + R"(",1700000000,30023,[[],["d","x"],["a","b","c"]],"hi"])");
}

// The canonical escapes differ from the JSON ones: \b and \f short forms, no
// UTF-8 handling at all. Both columns are checked against the same input.
TEST(Escapes, SerializationVersusJSON) {
  struct Case {
    std::string content, serialized, json;
  };
  const std::vector<Case> cases = {
      {"\x07", R"("\u0007")", R"("\u0007")"},
      {"\x08", R"("\b")", R"("\u0008")"},
      {"\x0c", R"("\f")", R"("\u000c")"},
      {"\t\n\r", R"("\t\n\r")", R"("\t\n\r")"},
      {std::string("\x00\x0b\x1a\x1f", 4), R"("\u0000\u000b\u001a\u001f")", R"("\u0000\u000b\u001a\u001f")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"</>&\x7f", "\"</>&\x7f\"", "\"</>&\x7f\""},
      {"\xc3\xa9", "\"\xc3\xa9\"", "\"\xc3\xa9\""},                   // é
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xe2\x80\xa8x\xe2\x80\xa9", "\"\xe2\x80\xa8x\xe2\x80\xa9\"", R"("\u2028x\u2029")"},
      {"a\xff" "b", "\"a\xff" "b\"", R"("a\ufffdb")"},
      {"\xc3", "\"\xc3\"", R"("\ufffd")"},                            // truncated sequence
      {"\xed\xa0\x80", "\"\xed\xa0\x80\"", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", "\"\xc0\xaf\"", R"("\ufffd\ufffd")"},                // overlong
  };
  for (const auto& c : cases) {
    Event ev;
    ev.PubKey = "p";
    ev.Content = c.content;
    EXPECT_EQ(ev.Serialize(), R"([0,"p",0,0,[],)" + c.serialized + "]") << testing::PrintToString(c.content);
    EXPECT_EQ(base::JSONString(c.content), c.json) << testing::PrintToString(c.content);
    // Tags go through the same escapers.
    ev.Content.clear();
    ev.Tags = {{c.content}};
    EXPECT_EQ(ev.Serialize(), R"([0,"p",0,0,[[)" + c.serialized + "]],\"\"]");
    EXPECT_EQ(ev.String(), R"({"kind":0,"pubkey":"p","created_at":0,"tags":[[)" + c.json + R"(]],"content":""})");
  }
}

// Empty id, pubkey and sig are left out, but kind 0, empty tags and empty content are still
// written: a zero value alone is no reason to drop a member.
TEST(EventJSON, UnsignedLeavesOutIdPubkeySig) {
  Event ev;
  ev.Kind = 30023;
  ev.CreatedAt = 1700000000;
  auto json = ev.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"kind":30023,"created_at":1700000000,"tags":[],"content":""})");
  ev.Kind = 0;
  EXPECT_EQ(ev.String(), R"({"kind":0,"created_at":1700000000,"tags":[],"content":""})");
}

// The member order is fixed, with kind first and sig last. Comparing the whole string catches a
// reordering that a JSON parser would not notice.
TEST(EventJSON, SignedKeyOrder) {
  Event ev;
  ev.ID = "i";
  ev.PubKey = "p";
  ev.Sig = "s";
  ev.Kind = 1;
  ev.CreatedAt = 2;
  ev.Tags = {{"e", "x"}};
  ev.Content = "c";
  EXPECT_EQ(ev.String(),
            R"({"kind":1,"id":"i","pubkey":"p","created_at":2,"tags":[["e","x"]],"content":"c","sig":"s"})");
}

TEST(Keys, GetPublicKey) {
  struct Case {
    std::string secret, pub;
  };
  // Secret key 1 gives the x coordinate of the secp256k1 generator point. The upper-case key is
  // kSecretB, so hex input may be in either case while the result is lower case.
  const std::vector<Case> cases = {
      {kSecret3, kPub3},
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
      {"B7E151628AED2A6ABF7158809CF4F3C762E7160F38B4DA56A784D9045190CFEF",  // upper case accepted
       "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659"},
  };
  for (const auto& c : cases) {
    auto pk = GetPublicKey(c.secret);
    ASSERT_TRUE(pk) << pk.error().message();
    EXPECT_EQ(*pk, c.pub);
  }
}

TEST(Keys, GetPublicKeyErrors) {
  // Covers each way to be refused: a non-hex digit, an odd length, no bytes at all, and two
  // 32-byte values outside the valid range of 1 to the group order minus 1.
  for (std::string bad : std::vector<std::string>{"zz", "abc", "", std::string(64, '0'),
                          "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141" /* the group order */}) {
    EXPECT_FALSE(GetPublicKey(bad)) << bad;
  }
}

// Both take the same path from hex to key pair; each words a refused key its
// own way, and neither repeats the key.
TEST(Keys, RefusedSecretKeyWording) {
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  struct Case {
    // The inputs fail at successive steps: hex decoding, then length, then range. "0z" plus 62
    // zeros has the right length, so only the digit at offset 1 is wrong; 66 digits decode to 33
    // bytes. The range error reads the same from both functions.
    std::string secret, getPublicKey, sign;
  } cases[] = {
      {"0z" + std::string(62, '0'), "invalid hex digit at offset 1",
       "Sign called with invalid secret key: invalid hex digit at offset 1"},
      {"abc", "odd length hex string", "Sign called with invalid secret key: odd length hex string"},
      {"", "secret key must be 32 bytes (0)", "Sign called with a secret key of 0 bytes, want 32"},
      {std::string(66, 'a'), "secret key must be 32 bytes (33)", "Sign called with a secret key of 33 bytes, want 32"},
      {std::string(64, '0'), "invalid secret key: out of range", "invalid secret key: out of range"},
      {order, "invalid secret key: out of range", "invalid secret key: out of range"},
  };
  for (const auto& c : cases) {
    auto pk = GetPublicKey(c.secret);
    ASSERT_FALSE(pk) << c.secret;
    EXPECT_EQ(pk.error().message(), c.getPublicKey);
    Event ev = longForm();
    auto signed_ = ev.Sign(c.secret);
    ASSERT_FALSE(signed_) << c.secret;
    EXPECT_EQ(signed_.error().message(), c.sign);
  }
}

// A source that hands out the given 32-byte draws in turn (hex), then fails.
RandomSource draws(std::vector<std::string> hex, int* calls) {
  // The lambda owns the hex strings but only points to the counter, so the caller's int must
  // outlive the source.
  return [hex = std::move(hex), calls](std::span<uint8_t> out) -> base::Result<void> {
    // Counted before the check for running out, so the failing call counts too: one refused draw
    // and then a dry source make 2 calls.
    size_t i = static_cast<size_t>((*calls)++);
    if (i >= hex.size()) return base::Fail("source dried up");
    // Byte b comes from the hex characters 2b and 2b+1, so a 32-byte span needs a draw of 64
    // digits; std::stoi throws if they run out.
    for (size_t b = 0; b < out.size(); ++b) out[b] = static_cast<uint8_t>(std::stoi(hex[i].substr(2 * b, 2), nullptr, 16));
    return {};
  };
}

// Draws that libsecp256k1 refuses as keys are drawn again; the first valid
// draw is the key.
TEST(NewSecretKey, DrawsAgainUntilTheBytesAreAValidKey) {
  const std::string zero(64, '0');
  // The group order is the smallest value above the valid range, and 32 bytes of ff the largest
  // that can be drawn.
  const std::string order = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
  const std::string maxBytes(64, 'f');
  struct Case {
    std::string name;
    std::vector<std::string> draws;
    std::string want;  // hex of the key, or the error
    int calls;
  } cases[] = {
      {"first draw valid", {kSecretB}, kSecretB, 1},
      {"zero, then valid", {zero, kSecret3}, kSecret3, 2},
      {"the group order and above, then valid", {order, maxBytes, kSecretB}, kSecretB, 3},
      {"source fails", {}, "source dried up", 1},
      {"source fails after a refused draw", {zero}, "source dried up", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // Left uninitialized, so the zero bytes wanted after a failure have to be written by
    // NewSecretKey.
    std::array<uint8_t, 32> key;
    auto r = NewSecretKey(key, draws(c.draws, &calls));
    EXPECT_EQ(calls, c.calls);
    // A want of 64 characters is a key in hex and anything else an error message. A new case whose
    // error text happens to be 64 characters long would be taken for a key.
    if (c.want.size() == 64) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(base::HexEncode(key), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
      EXPECT_EQ(key, (std::array<uint8_t, 32>{})) << "no drawn bytes left behind";
    }
  }
}

TEST(NewSecretKey, ASourceThatNeverGivesAValidKeyIsAnError) {
  int calls = 0;
  std::array<uint8_t, 32> key;
  // Succeeds each time but yields only zeros, which are never a valid key. Without a limit on the
  // draws NewSecretKey would loop forever; it gives up after 64. A sound source has practically no
  // chance of getting there.
  auto r = NewSecretKey(key, [&](std::span<uint8_t> out) -> base::Result<void> {
    ++calls;
    std::fill(out.begin(), out.end(), 0);
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "random source gives no valid secret key");
  EXPECT_EQ(calls, 64);
}

// The system source: valid keys, a new one each time.
TEST(NewSecretKey, SystemSourceGivesDistinctValidKeys) {
  std::array<uint8_t, 32> a, b;
  // Without a source argument the system's randomness is used. GetPublicKey below serves as the
  // validity check, since it refuses keys that are out of range.
  ASSERT_TRUE(NewSecretKey(a));
  ASSERT_TRUE(NewSecretKey(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(GetPublicKey(base::HexEncode(a)));
  EXPECT_TRUE(GetPublicKey(base::HexEncode(b)));
}

TEST(Sign, FillsKeyIdAndSignatureDeterministically) {
  Event ev = longForm();
  // Both values are wrong on purpose: Sign has to replace them, and must derive the pubkey before
  // it computes the id.
  ev.PubKey = "caller-set pubkey";
  ev.ID = "stale";
  ASSERT_TRUE(ev.Sign(kSecret3));
  EXPECT_EQ(ev.PubKey, kPub3);
  EXPECT_EQ(ev.ID, ev.GetID());  // the id covers the derived pubkey, not the caller's
  // A Schnorr signature is 64 bytes, hence 128 lower-case hex digits.
  EXPECT_EQ(ev.Sig.size(), 128u);
  EXPECT_EQ(ev.Sig.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The copy already carries an ID and a Sig. Signing it again must give the same values, so the
  // old ones can't feed into the new.
  Event again = ev;
  ASSERT_TRUE(again.Sign(kSecret3));
  EXPECT_EQ(again.ID, ev.ID);
  EXPECT_EQ(again.Sig, ev.Sig);  // no auxiliary randomness

  // The result has two layers: an error means that the pubkey or signature could not be parsed,
  // and the bool inside says whether the signature matches.
  auto ok = ev.CheckSignature();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
}

// Tags that were never set must come out as [] in both text forms, never as null or a missing
// member.
TEST(Sign, NullTagsBecomeEmptyList) {
  Event ev;
  ev.Kind = 1;
  ASSERT_TRUE(ev.Sign(kSecretB));
  EXPECT_EQ(ev.Serialize(), "[0,\"" + ev.PubKey + "\",0,1,[],\"\"]");
  EXPECT_NE(ev.String().find(R"("tags":[],"content":"")"), std::string::npos);
}

TEST(Sign, InvalidSecretLeavesEventAndKeyOutOfMessage) {
  // 12 plus 52 characters make the right length of 64, so the key is refused for its letters: s is
  // not a hex digit.
  const std::string secret = "secretsecret" + std::string(52, 'a');
  Event ev = longForm();
  Event before = ev;
  auto r = ev.Sign(secret);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasPrefix("Sign called with invalid secret key: ")) << r.error().message();
  // The first "secret" in the message must be the one in the fixed words "secret key", not a piece
  // of the key itself.
  EXPECT_EQ(r.error().message().find("secret"), r.error().message().find("secret key"));
  EXPECT_EQ(r.error().message().find("secretsecret"), std::string::npos);
  // Compares the whole event, so a refused key must not leave a derived pubkey behind either.
  EXPECT_EQ(ev, before);
}

TEST(Sign, RefusedKeyLeavesIdAndSig) {
  Event ev = longForm();
  ev.ID = "old-id";
  ev.Sig = "old-sig";
  // Zeros are good hex of the right length, so this key gets past decoding and is refused only at
  // the range check. ID and Sig must still be untouched at that point.
  EXPECT_FALSE(ev.Sign(std::string(64, '0')));
  EXPECT_EQ(ev.ID, "old-id");
  EXPECT_EQ(ev.Sig, "old-sig");
}

TEST(CheckSignature, TamperingWithIdIsIgnoredButContentIsNot) {
  Event ev = longForm();
  ASSERT_TRUE(ev.Sign(kSecretB));

  Event idChanged = ev;
  idChanged.ID = std::string(64, '0');
  // CheckSignature hashes the current fields again and doesn't trust the stored ID, so an event
  // with a forged ID still passes. Code that relies on the ID has to compare it with GetID itself.
  EXPECT_EQ(idChanged.CheckSignature(), true);

  // Each change leaves the event parseable: the altered signature digit is still hex, and kPub3 is
  // a real key. The outcome must therefore be a clean false and not an error.
  for (auto change : std::vector<void (*)(Event&)>{
           [](Event& e) { e.Content += " "; },
           [](Event& e) { e.Kind += 1; },
           [](Event& e) { e.CreatedAt += 1; },
           [](Event& e) { e.Tags.push_back({"t", "x"}); },
           [](Event& e) { e.Tags.clear(); },
           [](Event& e) { e.Sig[0] = e.Sig[0] == 'a' ? 'b' : 'a'; },
           [](Event& e) { e.PubKey = kPub3; },
       }) {
    Event t = ev;
    change(t);
    auto r = t.CheckSignature();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r) << t.String();
  }
}

// Enough authors that lifted keys get evicted and share cache slots: every
// event checks out under its own key and under no other.
TEST(CheckSignature, ManyAuthorsNeverBorrowAKey) {
  std::vector<Event> events;
  for (int i = 1; i <= 300; i++) {
    char secret[65];
    // Pads to 64 hex digits, with the 65th char for the NUL. For i = 1 this is 7919, or 1eef after
    // 60 zeros; the largest value, 300 * 7919 = 2375700, fits an int and is far below the group
    // order.
    std::snprintf(secret, sizeof secret, "%064x", i * 7919);
    Event ev = longForm();
    ev.Content += std::to_string(i);
    ASSERT_TRUE(ev.Sign(secret));
    events.push_back(ev);
  }
  // The second round starts after all 300 keys have been used, so it runs against whatever the
  // first one left in the cache.
  for (int round = 0; round < 2; round++) {
    for (size_t i = 0; i < events.size(); i++) {
      EXPECT_EQ(events[i].CheckSignature(), true) << i;
      Event other = events[i];
      // Takes the next author's key, wrapping from the last event to the first. A true here would
      // mean that a key was mixed up with another.
      other.PubKey = events[(i + 1) % events.size()].PubKey;
      EXPECT_EQ(other.CheckSignature(), false) << i;
    }
  }
}

TEST(CheckSignature, ParseErrors) {
  Event signed_ = longForm();
  ASSERT_TRUE(signed_.Sign(kSecretB));
  struct Case {
    std::string pubkey, sig, prefix;
  };
  // Good hex of the right length, but no curve point has this x coordinate, so it fails only when
  // the key is parsed.
  const std::string notOnCurve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";
  // A pubkey of 63 digits fails as hex because of its odd length, while 62 digits decode to 31
  // bytes and fail as a key. Signatures split the same way: 127 digits are bad hex, whereas an
  // empty one decodes to zero bytes and fails at parsing. Only the prefix is compared, leaving the
  // detail after the colon free to change.
  const std::vector<Case> cases = {
      {kPub3.substr(0, 63), signed_.Sig, "event pubkey '" + kPub3.substr(0, 63) + "' is invalid hex: "},
      {"zz" + kPub3.substr(2), signed_.Sig, "event pubkey 'zz" + kPub3.substr(2) + "' is invalid hex: "},
      {kPub3.substr(0, 62), signed_.Sig, "event has invalid pubkey '" + kPub3.substr(0, 62) + "': "},
      {notOnCurve, signed_.Sig, "event has invalid pubkey '" + notOnCurve + "': "},
      {signed_.PubKey, signed_.Sig.substr(1), "signature '" + signed_.Sig.substr(1) + "' is invalid hex: "},
      {signed_.PubKey, "", "failed to parse signature: "},
      {signed_.PubKey, signed_.Sig.substr(2), "failed to parse signature: "},
  };
  for (const auto& c : cases) {
    Event ev = signed_;
    ev.PubKey = c.pubkey;
    ev.Sig = c.sig;
    auto r = ev.CheckSignature();
    ASSERT_FALSE(r) << c.prefix;
    EXPECT_TRUE(r.error().hasPrefix(c.prefix)) << r.error().message();
  }
}

TEST(ContainsAny, Cases) {
  // The name is matched against a tag's first element and the values against its second. {"d"} has
  // no second element and must be skipped without reading past its end, and {"x", "d"} must not
  // count as a d tag.
  const Tags tags = {{"d"}, {"x", "d"}, {"d", "x", "extra"}, {"t", "y"}};
  struct Case {
    std::string name;
    std::vector<std::string> values;
    bool want;
  };
  const std::vector<Case> cases = {
      {"d", {"x"}, true},   {"d", {"nope", "x"}, true}, {"d", {}, false}, {"d", {"d"}, false},
      {"x", {"d"}, true},   {"t", {"Y"}, false},        {"t", {"y"}, true}, {"e", {"x"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContainsAny(tags, c.name, c.values), c.want) << c.name;
  }
  EXPECT_FALSE(ContainsAny(Tags{{"d"}}, "d", {"x"}));
  EXPECT_TRUE(ContainsAny(Tags{{"d", "x", "extra"}}, "d", {"x"}));
  EXPECT_FALSE(ContainsAny(Tags{}, "d", {"x"}));
}

TEST(Timestamps, NowAndTime) {
  // Taken before Now() and cut to whole seconds in the same way, so now can't be smaller unless
  // the clock is set back. The 5 seconds above leave room for a slow machine.
  Timestamp before = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Timestamp now = Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
  auto t = Time(1700000000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
            1700000000LL * 1000000000LL);
  // One second before the epoch: negative timestamps must convert too.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(Time(-1)), -1);
}

// Reading

Event sample() {
  // Filled in beforehand, so a test can tell a member that reading left alone from one that it
  // reset.
  Event ev;
  ev.ID = "old-id";
  ev.Kind = 9;
  ev.Content = "keep";
  ev.Tags = {{"old"}};
  return ev;
}

TEST(EventRead, Members) {
  struct Case {
    std::string json;
    void (*check)(const Event&);
  };
  const std::vector<Case> cases = {
      {R"({"kind":1,"extra":{"a":[1,2]},"content":"hi"})",
       [](const Event& e) {
         EXPECT_EQ(e.Kind, 1);
         EXPECT_EQ(e.Content, "hi");
       }},
      {R"({"content":null,"kind":null,"tags":null,"id":null})",
       [](const Event& e) { EXPECT_EQ(e, sample()); }},
      {"null", [](const Event& e) { EXPECT_EQ(e, sample()); }},
      {" \n null \t", [](const Event& e) { EXPECT_EQ(e, sample()); }},
      {R"({"tags":[null,["e","x"]]})",
       [](const Event& e) { EXPECT_EQ(e.Tags, (Tags{{}, {"e", "x"}})); }},
      {R"({"tags":[]})", [](const Event& e) { EXPECT_TRUE(e.Tags.empty()); }},
      // Keys are compared as written: an escaped spelling is some other key.
      {R"({"\u006bind":5,"cont\u0065nt":"x"})", [](const Event& e) { EXPECT_EQ(e, sample()); }},
      {R"({"kind":1,"kind":2})", [](const Event& e) { EXPECT_EQ(e.Kind, 2); }},
      {R"({"created_at":-17,"kind":-1})",
       [](const Event& e) {
         EXPECT_EQ(e.CreatedAt, -17);
         EXPECT_EQ(e.Kind, -1);
       }},
      {R"({"content":"a\u2028\ud83d\ude00\"\\\/\b\f\u0000"})",
       [](const Event& e) { EXPECT_EQ(e.Content, std::string("a\xe2\x80\xa8\xf0\x9f\x98\x80\"\\/\b\f\0", 14)); }},
      // Surrogate escapes without a partner read as U+FFFD, as the JSON writer would write them.
      {R"({"content":"\ud800x\udc00|\ud800\u0041|\ud83d\ude00"})",
       [](const Event& e) {
         EXPECT_EQ(e.Content, "\xef\xbf\xbdx\xef\xbf\xbd|\xef\xbf\xbd" "A|\xf0\x9f\x98\x80");
       }},
      {R"({"skip":[{"a":{"b":[[],{},true,false,null,-1.5e+3,"s"]}}],"sig":"s"})",
       [](const Event& e) { EXPECT_EQ(e.Sig, "s"); }},
      {"{\"pubkey\":\"p\",\"id\":\"i\",\"sig\":\"s\"}\n",
       [](const Event& e) {
         EXPECT_EQ(e.PubKey, "p");
         EXPECT_EQ(e.ID, "i");
         EXPECT_EQ(e.Sig, "s");
       }},
  };
  for (const auto& c : cases) {
    Event ev = sample();
    auto r = ev.UnmarshalJSON(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    c.check(ev);
  }
}

TEST(EventRead, Errors) {
  // Numbers must be plain integers that fit, so 1.5, 1e3 and "1" are refused. Null is refused as
  // an element of a tag, though not as a whole tag. Members that are skipped must still be valid
  // JSON, as {"x":01} shows, and after the closing brace only whitespace may follow.
  const std::vector<std::string> bad = {
      R"({"content":1})",       R"({"kind":"1"})",        R"({"kind":1.5})",
      R"({"kind":1e3})",        R"({"kind":99999999999999999999})",
      R"({"tags":[["e",1]]})",  R"({"tags":"x"})",        R"({"tags":[["e",null]]})",
      R"({"tags":["e"]})",      R"({"created_at":true})", R"({"id":["x"]})",
      "[]",                     R"("x")",                 "1",
      "",                       "   ",                    R"({"kind":1)",
      R"({"kind":1,})",         R"({"kind":1} x)",        R"({"kind":1}{})",
      R"({"kind":1}])",         R"({"kind":1}})",         "null x",
      R"({"x":[1,,2]})",        R"({"x":tru})",           R"({"x":01})",
      R"({"x":-})",             R"({"x":"\q"})",          R"({kind:1})",
      "{\"content\":\"a\nb\"}",  // raw control bytes inside a string
      "{\"content\":\"a\tb\"}",
      std::string("{\"content\":\"a\x01\"}"),
      R"({"content":"\u12G4"})",
      R"({"content":"\u12"})",
      R"({"tags":[["\x"]]})",
      "{\"content\":\"\xff\"}",  // invalid UTF-8 is refused by the reader
  };
  for (const auto& json : bad) {
    Event ev;
    EXPECT_FALSE(ev.UnmarshalJSON(json)) << json;
  }
}

TEST(EventRead, EarlierMembersKeepTheirValuesOnError) {
  Event ev;
  // Members are stored as they are met and not rolled back: kind is set, content stops the read,
  // and id is never reached. To keep an old event intact on failure, read into a fresh one.
  EXPECT_FALSE(ev.UnmarshalJSON(R"({"kind":7,"content":5,"id":"late"})"));
  EXPECT_EQ(ev.Kind, 7);
  EXPECT_EQ(ev.ID, "");
}

TEST(EventRead, RoundTripsAwkwardContent) {
  Event ev = longForm();
  ev.Content = std::string("ctl\x01\x08\x0c\x1f q\" b\\ \xe2\x80\xa8 \xf0\x9f\x8c\x8d </script>&", 32);
  ev.Tags.push_back({});
  // The empty tag and the tag with a lone quote must also survive, since losing or altering either
  // would change the id.
  ev.Tags.push_back({"emoji", "\xf0\x9f\x98\x80", "\""});
  ASSERT_TRUE(ev.Sign(kSecretB));
  auto json = ev.MarshalJSON();
  ASSERT_TRUE(json);
  Event back;
  ASSERT_TRUE(back.UnmarshalJSON(*json)) << *json;
  EXPECT_EQ(back, ev);
  // Equal fields aren't the whole point: the signature must still verify over text serialized anew
  // from what was read.
  EXPECT_EQ(back.CheckSignature(), true);
}

}  // namespace
}  // namespace nostr
