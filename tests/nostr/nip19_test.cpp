/*
 * Tests the text form of keys and pointers from the bottom layer up: bech32 with its 5-bit symbols
 * and checksum, then the values decoded from the payload, then the type-length-value reader by
 * itself. A local helper turns arbitrary payload bytes into text with a correct checksum, so
 * malformed payloads get past the bech32 layer and reach the checks behind it. DecodeFull reports
 * data and error side by side, while Decode yields a value just when there is no error.
 */
#include "nostr/nip19/nip19.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "nostr/nip19/bech32.hpp"

namespace nostr::nip19 {

// Readable failure output.
void PrintTo(const EntityPointer& p, std::ostream* os) {
  *os << "EntityPointer{" << p.PublicKey << ", " << p.Kind << ", " << testing::PrintToString(p.Identifier) << ", "
      << testing::PrintToString(p.Relays) << "}";
}
// These printers sit outside the unnamed namespace because GoogleTest finds them by
// argument-dependent lookup, which searches the namespace of the pointer types.
void PrintTo(const EventPointer& p, std::ostream* os) {
  *os << "EventPointer{" << p.ID << ", " << testing::PrintToString(p.Relays) << ", " << p.Author << ", " << p.Kind
      << "}";
}
void PrintTo(const ProfilePointer& p, std::ostream* os) {
  *os << "ProfilePointer{" << p.PublicKey << ", " << testing::PrintToString(p.Relays) << "}";
}

namespace {

// Each constant is 64 hex digits, which is 32 bytes. They are lower case because decoded keys are
// compared with them as text.
const std::string kPub = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
const std::string kId = "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36";

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Dereferences the result unchecked, so pass valid hex only.
std::vector<uint8_t> hex(std::string_view h) { return *base::HexDecode(h); }

// A TLV payload built entry by entry.
struct Payload {
  std::vector<uint8_t> data;
  // Appends one entry: type byte, length byte, value. Returning the object allows chained calls on
  // a temporary; the case tables copy the payload before that temporary dies.
  Payload& add(uint8_t type, const std::vector<uint8_t>& value) {
    writeTLVEntry(data, type, value);
    return *this;
  }
  // Appends bytes with no entry header, which is how truncated tails and payloads that are not
  // entries at all are made.
  Payload& raw(std::vector<uint8_t> tail) {
    data.insert(data.end(), tail.begin(), tail.end());
    return *this;
  }
};

// Regroups bytes into 5-bit symbols and adds the checksum. The last argument allows padding: 32
// bytes are 256 bits, which need 52 symbols (260 bits) with 4 bits of fill. EXPECT is used because
// the ASSERT macros return without a value and so cannot stand in a function that returns a
// string.
std::string encode(std::string_view prefix, const std::vector<uint8_t>& data) {
  auto five = bech32::ConvertBits(data, 8, 5, true);
  EXPECT_TRUE(five);
  auto text = bech32::Encode(prefix, *five);
  EXPECT_TRUE(text);
  return *text;
}

std::string upper(std::string s) {
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Bech32, ReferenceVectorsDecode) {
  // BIP-173 (bech32) and BIP-350 (bech32m) valid strings, beyond 90 characters included.
  for (std::string text : {"A12UEL5L", "a12uel5l",
                           "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
                           "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
                           "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", "A1LQFN3A", "a1lqfn3a",
                           "abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx",
                           "split1checkupstagehandshakeupstreamerranterredcaperredlc445v"}) {
    auto d = bech32::Decode(text);
    EXPECT_TRUE(d) << text << ": " << d.error().message();
  }
  // The data part of this string is the whole bech32 alphabet in order, followed by six checksum
  // characters, so the decoded symbols must be 0 to 31.
  auto d = bech32::Decode("abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Prefix, "abcdef");
  ASSERT_EQ(d->Data.size(), 32u);
  for (uint8_t i = 0; i < 32; ++i) EXPECT_EQ(d->Data[i], i);
}

TEST(Bech32, EncodeIsLowerCaseBech32) {
  // The prefix goes in as upper case and must come out as lower case, with the checksum computed
  // over the lower-case form.
  auto text = bech32::Encode("ABCDEF", std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw");
}

// The one-pass byte encoder against regrouping plus the general encoder, on
// every length around the point where the checksum splits into two chains.
TEST(Bech32, EncodeBytesMatchesRegroupAndEncode) {
  uint32_t x = 7;
  for (size_t n = 0; n <= 300; ++n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) {
      x = x * 1664525 + 1013904223;
      // Takes the top byte since the low bits of a generator modulo 2^32 repeat after short
      // periods. The start value is fixed, so a failure repeats exactly; the first byte produced
      // is 61.
      b = static_cast<uint8_t>(x >> 24);
    }
    for (std::string_view prefix : {"npub", "naddr", "a"}) {
      auto groups = bech32::ConvertBits(bytes, 8, 5, true);
      ASSERT_TRUE(groups);
      auto want = bech32::Encode(prefix, *groups);
      ASSERT_TRUE(want);
      ASSERT_EQ(bech32::EncodeBytes(prefix, bytes), *want) << n << " bytes under " << prefix;
      // Decoding the reference text as well guards against both encoders agreeing on a wrong
      // checksum.
      auto back = bech32::Decode(*want);
      ASSERT_TRUE(back) << back.error().message();
    }
  }
}

TEST(Bech32, ErrorTexts) {
  const std::string good = *EncodePublicKey(kPub);
  std::string flipped = good;
  // Picks a replacement that is sure to differ from the last character. That character belongs to
  // the checksum, so the data part stays intact.
  flipped.back() = flipped.back() == 'q' ? 'p' : 'q';
  struct Case {
    std::string text, message;
  };
  // The separator is the last '1', and at least six characters must follow it: in
  // "npub1qqqqq1qqqqq" it is at index 10 with five behind it. Length is checked first, so
  // "10a06t8" reports its length 7 and not its separator at index 0. A byte outside ASCII is
  // reported as the code point of that number: 0xC3 is printed as U+00C3, which is C3 83 in UTF-8.
  // Characters outside the alphabet appear by number, 98 being 'b'.
  const std::vector<Case> cases = {
      {"a1b2c3", "invalid bech32 string length 6"},
      {"10a06t8", "invalid bech32 string length 7"},
      {"npub1 qqqqqqqq", "invalid character in string: ' '"},
      {"npub1\x7fqqqqqqqq", "invalid character in string: '\x7f'"},
      {"npub1\xc3\xa9qqqqqqqq", "invalid character in string: '\xc3\x83'"},
      {"Npub1qqqqqqqq", "string not all lowercase or all uppercase"},
      {"pzry9x0s0muk", "invalid separator index -1"},
      {"1pzry9x0s0muk", "invalid separator index 0"},
      {"li1dgmt3", "invalid separator index 2"},
      {"npub1qqqqq1qqqqq", "invalid separator index 10"},
      {"x1b4n0q5v", "invalid character not part of charset: 98"},
      {"npub1qqqqqqqiq", "invalid character not part of charset: 105"},
  };
  for (const auto& c : cases) {
    auto d = bech32::Decode(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().message(), c.message);
  }
  auto d = bech32::Decode(flipped);
  ASSERT_FALSE(d);
  const std::string msg = d.error().message();
  // The data part did not change, so the expected bech32 checksum is the last six characters of
  // the good text.
  EXPECT_TRUE(msg.starts_with("invalid checksum (expected (bech32=" + good.substr(good.size() - 6) + ", bech32m="))
      << msg;
  EXPECT_TRUE(msg.ends_with("), got " + flipped.substr(flipped.size() - 6) + ")")) << msg;
  // Upper-case human-readable part with a checksum made over lower case (BIP-173 invalid vector).
  EXPECT_TRUE(bech32::Decode("A1G7SGD8").error().message().starts_with("invalid checksum"));
}

TEST(Decode, KeysAndNotes) {
  for (std::string prefix : {"npub", "nsec", "note"}) {
    auto text = encode(prefix, hex(kPub));
    // Fully upper-case text is valid too, and must give the same lower-case prefix and key.
    for (const auto& t : {text, upper(text)}) {
      auto d = Decode(t);
      ASSERT_TRUE(d) << t << ": " << d.error().message();
      EXPECT_EQ(d->Prefix, prefix);
      EXPECT_EQ(std::get<std::string>(d->Value), kPub);
    }
  }
  EXPECT_EQ(*EncodePublicKey(kPub), encode("npub", hex(kPub)));
}

TEST(Decode, KeyPayloadMustBe32Bytes) {
  for (std::string prefix : {"npub", "nsec", "note"}) {
    for (size_t n : {0, 31, 33}) {
      auto out = DecodeFull(encode(prefix, std::vector<uint8_t>(n, 7)));
      ASSERT_TRUE(out.Err) << prefix << n;
      EXPECT_EQ(out.Err->message(), "data should be " + std::string("32 bytes (") + std::to_string(n) + ")");
      EXPECT_EQ(out.Data.Prefix, prefix);
      // The prefix is still reported when the payload has the wrong size, but no value is.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(out.Data.Value));
    }
  }
}

TEST(Naddr, RoundTrips) {
  struct Case {
    std::string identifier;
    int64_t kind;
    std::vector<std::string> relays;
  };
  // Covers the limits of the entry format: 255 bytes is the longest value one length byte can
  // describe, and 4294967295 is the largest 32-bit kind. Relays keep their order and duplicates,
  // and an empty relay string survives.
  const std::vector<Case> cases = {
      {"x", 30023, {"wss://relay.example.com"}},
      {"quorvell/2026-01-02/some-slug", 30023, {}},
      {"d", 1, {"wss://a", "wss://b", "wss://a"}},
      {"\xf0\x9f\x98\x80 \"odd\" id", 4294967295, {""}},
      {std::string(255, 'i'), 30023, {std::string(255, 'r')}},
  };
  for (const auto& c : cases) {
    auto text = EncodeEntity(kPub, c.kind, c.identifier, c.relays);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(text->starts_with("naddr1"));
    auto d = Decode(*text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Prefix, "naddr");
    EXPECT_EQ(std::get<EntityPointer>(d->Value), (EntityPointer{kPub, c.kind, c.identifier, c.relays}));
  }
}

TEST(Naddr, EncodeErrors) {
  auto r = EncodeEntity("not hex!", 30023, "x", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasPrefix("invalid pubkey 'not hex!': ")) << r.error().message();
  // Dropping one digit leaves 63, so the hex decoder fails on the odd length.
  auto odd = EncodeEntity(kPub.substr(1), 30023, "x", {});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "invalid pubkey '" + kPub.substr(1) + "': odd length hex string");
  // 256 bytes do not fit the single length byte, for the identifier and for a relay alike.
  EXPECT_FALSE(EncodeEntity(kPub, 30023, std::string(256, 'x'), {}));
  EXPECT_FALSE(EncodeEntity(kPub, 30023, "x", {std::string(256, 'r')}));
  auto n = EncodePublicKey("xyz");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().hasPrefix("failed to decode public key hex: "));
}

TEST(Naddr, KindEncodesLow32BitsBigEndian) {
  // Bit 32 is lost and 30023 remains. The cast comes before the shift because shifting a 32-bit
  // int by 32 is undefined.
  auto d = Decode(*EncodeEntity(kPub, (int64_t(1) << 32) + 30023, "x", {}));
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<EntityPointer>(d->Value).Kind, 30023);
}

// TLV payloads built by hand: entry rules, completeness and the error texts.
TEST(Decode, TLVPayloads) {
  const auto pk = hex(kPub);
  const auto id = hex(kId);
  // 0x75 is 117 and 0x47 is 71, and 117 * 256 + 71 = 30023.
  const std::vector<uint8_t> kind30023 = {0, 0, 0x75, 0x47};
  struct Case {
    std::string name, prefix;
    Payload payload;
    std::string error;  // empty: no error
    Value want;
  };
  // Two kinds of failure differ in what they leave behind. An entry of the wrong size gives no
  // value at all, while a missing required entry still gives the pointer filled so far. The
  // prefixes also differ in strictness: naddr takes the first four bytes of a five-byte kind,
  // nevent rejects it, and nprofile ignores types 2 and 3 whatever they hold. The raw tail {1, 10,
  // 'w', 's'} announces ten bytes but has two, so it ends reading without an error.
  const std::vector<Case> cases = {
      {"naddr five-byte kind takes the first four", "naddr",
       Payload().add(0, bytes("x")).add(2, pk).add(3, {0, 0, 0x75, 0x47, 9}), "",
       EntityPointer{kPub, 30023, "x", {}}},
      {"naddr three-byte kind", "naddr", Payload().add(0, bytes("x")).add(2, pk).add(3, {0, 0, 117}),
       "invalid uint32 value for integer ([0 0 117])", std::monostate{}},
      {"naddr empty identifier", "naddr", Payload().add(0, {}).add(2, pk).add(3, kind30023), "incomplete naddr",
       EntityPointer{kPub, 30023, "", {}}},
      {"naddr kind 0", "naddr", Payload().add(0, bytes("x")).add(2, pk).add(3, {0, 0, 0, 0}), "incomplete naddr",
       EntityPointer{kPub, 0, "x", {}}},
      {"naddr without author", "naddr", Payload().add(0, bytes("x")).add(1, bytes("wss://r")).add(3, kind30023),
       "incomplete naddr", EntityPointer{"", 30023, "x", {"wss://r"}}},
      {"naddr short author", "naddr", Payload().add(0, bytes("x")).add(2, std::vector<uint8_t>(31, 1)),
       "author should be 32 bytes (31)", std::monostate{}},
      {"naddr skips type 7, later entries replace, relays add up, truncated tail ignored", "naddr",
       Payload()
           .add(0, bytes("first"))
           .add(7, bytes("whatever"))
           .add(1, bytes("wss://a"))
           .add(2, std::vector<uint8_t>(32, 0))
           .add(0, bytes("second"))
           .add(1, bytes("wss://b"))
           .add(2, pk)
           .add(3, {0, 0, 0, 1})
           .add(3, kind30023)
           .raw({1, 10, 'w', 's'}),
       "", EntityPointer{kPub, 30023, "second", {"wss://a", "wss://b"}}},
      {"nevent full", "nevent",
       Payload().add(0, id).add(1, bytes("wss://r")).add(2, pk).add(3, {0, 0, 0, 1}), "",
       EventPointer{kId, {"wss://r"}, kPub, 1}},
      {"nevent without kind", "nevent", Payload().add(0, id), "", EventPointer{kId, {}, "", 0}},
      {"nevent five-byte kind", "nevent", Payload().add(0, id).add(3, {0, 0, 0, 1, 2}),
       "invalid uint32 value for integer ([0 0 0 1 2])", std::monostate{}},
      {"nevent short id", "nevent", Payload().add(0, std::vector<uint8_t>(31, 1)), "id should be 32 bytes (31)",
       std::monostate{}},
      {"nevent long author", "nevent", Payload().add(0, id).add(2, std::vector<uint8_t>(33, 1)),
       "author should be 32 bytes (33)", std::monostate{}},
      {"nevent without id", "nevent", Payload().add(2, pk), "no id found for nevent", EventPointer{"", {}, kPub, 0}},
      {"nprofile", "nprofile", Payload().add(0, pk).add(1, bytes("wss://a")).add(2, bytes("ignored")).add(3, {1}), "",
       ProfilePointer{kPub, {"wss://a"}}},
      {"nprofile without pubkey", "nprofile", Payload().add(1, bytes("wss://a")), "no pubkey found for nprofile",
       ProfilePointer{"", {"wss://a"}}},
      {"nprofile short pubkey", "nprofile", Payload().add(0, std::vector<uint8_t>(31, 1)),
       "pubkey should be 32 bytes (31)", std::monostate{}},
      {"unknown prefix keeps the raw payload", "abc", Payload().raw({1, 2, 3}), "unknown tag abc",
       std::vector<uint8_t>{1, 2, 3}},
  };
  for (const auto& c : cases) {
    auto out = DecodeFull(encode(c.prefix, c.payload.data));
    EXPECT_EQ(out.Data.Prefix, c.prefix) << c.name;
    if (c.error.empty()) {
      // The message is evaluated only when the expectation fails, so the absent error is not
      // dereferenced on success.
      EXPECT_FALSE(out.Err) << c.name << ": " << out.Err->message();
    } else {
      ASSERT_TRUE(out.Err) << c.name;
      EXPECT_EQ(out.Err->message(), c.error) << c.name;
    }
    EXPECT_EQ(out.Data.Value, c.want) << c.name;
    EXPECT_EQ(Decode(encode(c.prefix, c.payload.data)).has_value(), c.error.empty()) << c.name;
  }
}

TEST(Decode, LongTextHasNoLengthCap) {
  // The identifier alone is 1600 bits, or 320 symbols, which already exceeds the 300 asked for
  // below.
  const std::string identifier(200, 'z');
  auto text = EncodeEntity(kPub, 30023, identifier, {});
  ASSERT_TRUE(text);
  ASSERT_GT(text->size(), 300u);
  auto d = Decode(*text);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(std::get<EntityPointer>(d->Value).Identifier, identifier);
}

TEST(Decode, Bech32mChecksumAccepted) {
  // BIP-350 vector: 20 bytes under an unknown prefix.
  auto out = DecodeFull("abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx");
  // The error comes from the unknown prefix, not from the checksum. The 32 data symbols are 160
  // bits, hence 20 bytes.
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "unknown tag abcdef");
  EXPECT_EQ(std::get<std::vector<uint8_t>>(out.Data.Value).size(), 20u);
}

TEST(Decode, CodecAndRegroupingErrors) {
  auto out = DecodeFull("npub1qqqqq");
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err->message(), "invalid separator index 4");
  // The bech32 layer failed, so not even the prefix is reported, in contrast to the regrouping
  // errors below.
  EXPECT_EQ(out.Data.Prefix, "");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(out.Data.Value));

  // Leftover bits after regrouping: non-zero padding, and a whole spare group.
  for (auto five : {std::vector<uint8_t>{0, 1}, std::vector<uint8_t>{0}}) {
    auto text = bech32::Encode("npub", five);
    ASSERT_TRUE(text);
    out = DecodeFull(*text);
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err->message(), "failed to translate data into 8 bits: invalid incomplete group");
    EXPECT_EQ(out.Data.Prefix, "npub");
  }
}

TEST(TLV, ReaderStopsAtTruncation) {
  const std::vector<uint8_t> payload = {0, 2, 'a', 'b', 1, 0, 5, 3, 'x'};
  // Each successful read moves pos past its entry: 0 to 4 after "ab", then to 6 after the empty
  // value.
  size_t pos = 0;
  auto a = readTLVEntry(payload, pos);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Type, 0);
  EXPECT_EQ(std::string(a->Value.begin(), a->Value.end()), "ab");
  auto b = readTLVEntry(payload, pos);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Type, 1);
  EXPECT_TRUE(b->Value.empty());
  EXPECT_FALSE(readTLVEntry(payload, pos));  // declares 3 bytes, has 1
  pos = 8;
  EXPECT_FALSE(readTLVEntry(payload, pos));  // one byte left
  // A position past the end must give no entry instead of reading out of bounds.
  pos = 100;
  EXPECT_FALSE(readTLVEntry(payload, pos));
}

}  // namespace
}  // namespace nostr::nip19
