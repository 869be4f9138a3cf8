// Cross-checks against nostr-tools, run by node as a black-box reference:
// events signed here verify there with the same id and vice versa, and
// npub/naddr texts made on either side decode on the other.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nostr/event/event.hpp"
#include "nostr/event/keys.hpp"
#include "base/json_writer.hpp"
#include "nostr/nip19/nip19.hpp"

namespace nostr {
namespace {

namespace fs = std::filesystem;

// Both the check for the installed package and the command line of the script start from this
// directory, so the two cannot look at different installs.
const std::string kNodeDir = std::string(QUORVELL_SOURCE_DIR) + "/tests/support/node";
// Event number i is signed with key i % 3, so event 4 uses key 1. Each place that signs or
// compares a public key has to repeat that index rule, or the keys on the two sides stop matching.
const std::vector<std::string> kSecrets = {
    "0000000000000000000000000000000000000000000000000000000000000003",
    "b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfef",
    "c90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b14e5c9",
};

// Why the reference cannot run, or empty when it can.
std::string referenceMissing() {
  // The output is thrown away and the exit status alone decides. A shell that finds no node also
  // returns a non-zero status, so that case needs no check of its own.
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  if (!fs::exists(kNodeDir + "/node_modules/nostr-tools/package.json")) {
    return "nostr-tools is not installed (run ./dev setup)";
  }
  return "";
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so inside a
// helper they would leave only the helper and the test would run on. With CI set, a missing
// reference fails the test instead of skipping it, so the cross-checks cannot drop out there
// unnoticed.
#define REQUIRE_REFERENCE()                                                           \
  do {                                                                                \
    if (auto why = referenceMissing(); !why.empty()) {                                \
      if (std::getenv("CI")) FAIL() << why;                                           \
      GTEST_SKIP() << why;                                                            \
    }                                                                                 \
  } while (0)

// Runs the reference script on one request and returns its JSON answer.
std::string runReference(const std::string& request) {
  // The process id keeps test processes that run side by side from overwriting each other's
  // request. Calls within one process reuse the name, which works because each call finishes with
  // the file before the next one starts.
  fs::path in = fs::temp_directory_path() / ("quorvell-nostr-ref-" + std::to_string(::getpid()) + ".json");
  {
    // The inner block ends the stream's life before the command starts. Its destructor flushes and
    // closes the file; without that, node could read a request that is cut short.
    std::ofstream f(in, std::ios::binary);
    f << request;
  }
  // The request goes in through a file because a pipe opened with "r" carries only the child's
  // output. The single quotes keep a path with spaces in one piece for the shell.
  std::string cmd = "node '" + kNodeDir + "/nostr_reference.mjs' < '" + in.string() + "'";
  std::string out;
  // If the pipe cannot be opened, the answer stays empty and the caller's ASSERT on parsing it
  // fails.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for the child and gives its exit status. A failed script marks the test as
    // failed, but what it printed is still returned, so the caller can show it.
    int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << "reference script failed";
  }
  fs::remove(in);
  return out;
}

// Unwraps a lookup in the reference's answer, failing the test on a miss.
template <typename T>
T must(simdjson::simdjson_result<T> r) {
  // On a miss the caller gets a value-initialised T and the test goes on, already marked as
  // failed. ASSERT is no option here, since it returns without a value.
  T v{};
  auto e = std::move(r).get(v);
  EXPECT_EQ(e, simdjson::SUCCESS) << simdjson::error_message(e);
  return v;
}

std::string strings(const std::vector<std::string>& list) {
  base::JSONWriter w;
  w.RawByte('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) w.RawByte(',');
    w.String(list[i]);
  }
  w.RawByte(']');
  return w.Take();
}

// Builds eight signed events whose text is easy to serialise in two different ways. An id is a
// hash over the serialised event, so one character escaped differently changes it. Both signing
// tests rely on the order, because the index also selects the key.
std::vector<Event> awkwardEvents() {
  std::string controls;
  // All 32 control characters, NUL included. They are pushed one by one because a string made from
  // a plain literal would end at the NUL.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  std::vector<std::string> contents = {
      "",
      controls,
      "quotes \" and backslashes \\ \\\" \\\\ and a slash /",
      "emoji \xf0\x9f\x98\x80\xf0\x9f\x8f\xb3\xef\xb8\x8f\xe2\x80\x8d\xf0\x9f\x8c\x88 and \xc3\xa9\xe4\xb8\xad\xe6\x96\x87",
      "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
      "del \x7f <script>&amp;</script>",
      std::string(4096, 'm') + "\n## heading\n\t- item \"x\"",
  };
  std::vector<Event> events;
  for (size_t i = 0; i < contents.size(); ++i) {
    Event ev;
    ev.CreatedAt = 1700000000 + static_cast<Timestamp>(i);
    ev.Kind = i % 2 ? 1 : 30023;
    ev.Content = contents[i];
    // Events 1 and 4 get tags, and the "t" tag repeats their content, so control characters and
    // the line separator are hashed inside tags as well. The last tag holds just an empty string.
    if (i % 3 == 1) {
      ev.Tags = {{"d", "quorvell/2026-01-02/slug"}, {"a", "30023:x:y", "", "root"}, {"t", contents[i]}, {""}};
    }
    events.push_back(ev);
  }
  Event many;
  many.Kind = 30023;
  many.CreatedAt = 1700000100;
  for (int i = 0; i < 300; ++i) many.Tags.push_back({"t", "tag-" + std::to_string(i), "\xe2\x80\xa8"});
  events.push_back(many);
  // Signing comes last because the id and signature cover the other fields; a change made after it
  // would leave them stale. The event with 300 tags has index 7 and so uses key 7 % 3 = 1.
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].Sign(kSecrets[i % kSecrets.size()]));
  }
  return events;
}

TEST(NostrTools, OurSignedEventsVerifyThereWithTheSameId) {
  REQUIRE_REFERENCE();
  auto events = awkwardEvents();
  std::string req = "{\"verify\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) req += ',';
    req += events[i].String();
  }
  req += "]}";
  std::string out = runReference(req);
  // The parser owns the memory that doc and the values taken from it point into, so it has to
  // outlive them.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(out).get(doc), simdjson::SUCCESS) << out;
  simdjson::dom::array verified = must(doc["verify"].get_array());
  // Has to be an ASSERT: the loop below indexes events by the position in the answer, and a longer
  // answer would read past the end.
  ASSERT_EQ(verified.size(), events.size());
  size_t i = 0;
  for (auto v : verified) {
    EXPECT_EQ(std::string_view(must(v["hash"].get_string())), events[i].ID) << "event " << i;
    EXPECT_TRUE(must(v["valid"].get_bool())) << "event " << i << ": " << events[i].String().substr(0, 200);
    ++i;
  }
}

TEST(NostrTools, TheirSignedEventsVerifyHereWithTheSameId) {
  REQUIRE_REFERENCE();
  auto templates = awkwardEvents();
  std::string req = "{\"sign\":[";
  for (size_t i = 0; i < templates.size(); ++i) {
    // Works on a copy, so the template keeps its content and tags for the comparison below. With
    // id, public key and signature cleared, the values in the answer have to come from the script.
    Event t = templates[i];
    t.ID.clear();
    t.PubKey.clear();
    t.Sig.clear();
    if (i) req += ',';
    req += "{\"sk\":\"" + kSecrets[i % kSecrets.size()] + "\",\"event\":" + t.String() + "}";
  }
  req += "]}";
  std::string out = runReference(req);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(out).get(doc), simdjson::SUCCESS) << out;
  size_t i = 0;
  for (auto signedEv : must(doc["sign"].get_array())) {
    // The element is written out again by simdjson, so the reader here sees simdjson's escaping of
    // the event and not the bytes node printed.
    std::string json = simdjson::to_string(signedEv);
    Event ev;
    auto r = ev.UnmarshalJSON(json);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ev.Content, templates[i].Content) << "event " << i;
    EXPECT_EQ(ev.Tags, templates[i].Tags) << "event " << i;
    EXPECT_EQ(ev.GetID(), ev.ID) << "event " << i;
    EXPECT_EQ(ev.PubKey, *GetPublicKey(kSecrets[i % kSecrets.size()]));
    // derived_pubkey is an extra member inside the signed event, so UnmarshalJSON has to accept
    // members it does not know.
    EXPECT_EQ(std::string_view(must(signedEv["derived_pubkey"].get_string())), ev.PubKey);
    EXPECT_EQ(ev.CheckSignature(), true) << "event " << i;
    ++i;
  }
  // Without this count, an answer with too few events would pass, since the loop checks only what
  // it is given.
  EXPECT_EQ(i, templates.size());
}

TEST(NostrTools, NpubAndNaddrTravelBothWays) {
  REQUIRE_REFERENCE();
  std::vector<std::string> pubkeys;
  for (const auto& sk : kSecrets) pubkeys.push_back(*GetPublicKey(sk));
  struct Address {
    std::string pubkey;
    int64_t kind;
    std::string identifier;
    std::vector<std::string> relays;
  };
  const std::vector<Address> addresses = {
      {pubkeys[0], 30023, "x", {"wss://relay.example.com"}},
      {pubkeys[1], 30023, "quorvell/2026-01-02/a-slug", {}},
      {pubkeys[2], 1, "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", {"wss://a", "wss://b/path"}},
      {pubkeys[0], 4294967295, std::string(200, 'z'), {}},
  };

  std::vector<std::string> ourNpubs, ourNaddrs;
  for (const auto& pk : pubkeys) ourNpubs.push_back(*nip19::EncodePublicKey(pk));
  for (const auto& a : addresses) ourNaddrs.push_back(*nip19::EncodeEntity(a.pubkey, a.kind, a.identifier, a.relays));

  std::string req = "{\"npub\":" + strings(pubkeys) + ",\"naddr\":[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    const auto& a = addresses[i];
    if (i) req += ',';
    req += "{\"pubkey\":" + base::JSONString(a.pubkey) + ",\"kind\":" + std::to_string(a.kind) +
           ",\"identifier\":" + base::JSONString(a.identifier) + ",\"relays\":" + strings(a.relays) + "}";
  }
  std::vector<std::string> ours = ourNpubs;
  ours.insert(ours.end(), ourNaddrs.begin(), ourNaddrs.end());
  req += "],\"decode\":" + strings(ours) + "}";

  std::string out = runReference(req);
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(out).get(doc), simdjson::SUCCESS) << out;

  // Theirs, decoded here.
  size_t i = 0;
  for (auto npub : must(doc["npub"].get_array())) {
    std::string_view text = must(npub.get_string());
    EXPECT_EQ(text, ourNpubs[i]);
    auto d = nip19::Decode(text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Prefix, "npub");
    EXPECT_EQ(std::get<std::string>(d->Value), pubkeys[i]);
    ++i;
  }
  EXPECT_EQ(i, pubkeys.size());
  i = 0;
  for (auto naddr : must(doc["naddr"].get_array())) {
    auto d = nip19::Decode(must(naddr.get_string()));
    ASSERT_TRUE(d) << d.error().message();
    const auto& a = addresses[i];
    EXPECT_EQ(std::get<nip19::EntityPointer>(d->Value),
              (nip19::EntityPointer{a.pubkey, a.kind, a.identifier, a.relays}))
        << "address " << i;
    ++i;
  }
  EXPECT_EQ(i, addresses.size());

  // Ours, decoded there.
  simdjson::dom::array decoded = must(doc["decode"].get_array());
  ASSERT_EQ(decoded.size(), ours.size());
  i = 0;
  for (auto d : decoded) {
    ASSERT_TRUE(d["error"].error()) << std::string_view(must(d["error"].get_string()));
    if (i < pubkeys.size()) {
      EXPECT_EQ(std::string_view(must(d["type"].get_string())), "npub");
      EXPECT_EQ(std::string_view(must(d["data"].get_string())), pubkeys[i]);
    } else {
      const auto& a = addresses[i - pubkeys.size()];
      EXPECT_EQ(std::string_view(must(d["type"].get_string())), "naddr");
      simdjson::dom::element data = must(simdjson::simdjson_result<simdjson::dom::element>(d["data"]));
      EXPECT_EQ(std::string_view(must(data["pubkey"].get_string())), a.pubkey);
      EXPECT_EQ(int64_t(must(data["kind"].get_int64())), a.kind);
      EXPECT_EQ(std::string_view(must(data["identifier"].get_string())), a.identifier);
      std::vector<std::string> relays;
      for (auto r : must(data["relays"].get_array())) relays.emplace_back(must(r.get_string()));
      EXPECT_EQ(relays, a.relays);
    }
    ++i;
  }
}

}  // namespace
}  // namespace nostr
