#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/hex.hpp"
#include "nostr/event/keys.hpp"
#include "nostr/nip19/bech32.hpp"
#include "nostr/nip19/nip19.hpp"
#include "nostr/relay/relay.hpp"
#include "nostr/wire/envelopes.hpp"
#include "base/json_writer.hpp"
#include "support/async_test.hpp"
#include "support/log_capture.hpp"
#include "support/relay_fixtures.hpp"
#include "support/test_relay.hpp"
#include "toolkit/relay/nsec.hpp"
#include "toolkit/relay/publish.hpp"
#include "toolkit/relay/connect.hpp"

namespace {

namespace asio = boost::asio;
using base::Context;
using base::Result;
using qvtest::CaptureLogger;
using qvtest::RelayPeer;
using qvtest::TestRelay;
using namespace std::chrono_literals;

// ConnectWithRetry

TEST(ConnectWithRetry, ARelayThatIsDownIsTriedEveryTimeAndWarnedAbout) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto logger = std::make_shared<CaptureLogger>();
    // The test relies on nothing listening at this port for the whole run, since a dial that got
    // through would end the retries.
    std::string url = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
    auto r = co_await toolkit::ConnectWithRetry(Context(), url, 3, 1ms, logger);
    CO_ASSERT_TRUE(!r);
    auto warns = logger->withMessage("relay connection failed, retrying");
    // A failed attempt is warned about even when it is the last one, so three attempts give three
    // warnings and not two.
    CO_ASSERT_TRUE(warns.size() == 3);
    // The total equals the number of warnings, which shows that nothing else was logged.
    EXPECT_EQ(logger->records.size(), 3u);
    for (const auto& w : warns) {
      EXPECT_EQ(w.level, toolkit::Level::Warn);
      EXPECT_EQ(w.attr("relay"), url);
      // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
      // test; the text after the quote is not pinned.
      EXPECT_EQ(w.attr("error").rfind("error opening websocket to '", 0), 0u) << w.line();
    }
    // The final error ends with the cause of the last attempt, the same text as in the last
    // warning.
    EXPECT_EQ(r.error().message(), "connecting to " + url + ": failed after 3 attempts: " + warns.back().attr("error"));
  });
}

TEST(ConnectWithRetry, ARelayThatAcceptsIsDialledOnceWithoutWarnings) {
  qvtest::RunAsync([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The handler ends without reading or sending, so the connection has to outlast it for
    // IsConnected to hold below.
    TestRelay relay(ex, [](RelayPeer) -> asio::awaitable<void> { co_return; });
    auto logger = std::make_shared<CaptureLogger>();
    // With an hour as the base delay, a needless retry would stall the test instead of slipping
    // through as a short pause.
    auto r = co_await toolkit::ConnectWithRetry(Context(), relay.url(), 3, 1h, logger);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_TRUE((*r)->IsConnected());
    EXPECT_TRUE(logger->records.empty());
    EXPECT_EQ(relay.accepted(), 1);
    co_await (*r)->Close();
  });
}

TEST(ConnectWithRetry, Cancellation) {
  // The two moments of cancellation are told apart by the number of dials that failed first: none,
  // or one.
  struct Case {
    const char* name;
    bool beforeStart;
    size_t wantWarnings;
    std::string wantTail;
  } cases[] = {
      {"before the first attempt", true, 0, "retry cancelled: context canceled"},
      {"during the wait", false, 1, "retry cancelled during backoff: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The coroutine borrows c by reference, so it has to finish before the loop moves on to the
    // next case.
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto logger = std::make_shared<CaptureLogger>();
      std::string url = "ws://127.0.0.1:" + std::to_string(qvtest::UnusedPort());
      // Both cases carry the 100 ms timeout. In the first, the explicit cancel comes before it and
      // gives the reason "context canceled"; in the second, the deadline passes during the
      // hour-long wait after the first failed dial.
      Context ctx = Context().WithTimeout(ex, 100ms);
      if (c.beforeStart) ctx.cancel();
      auto r = co_await toolkit::ConnectWithRetry(ctx, url, 3, 1h, logger);
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().message(), "connecting to " + url + ": " + c.wantTail);
      EXPECT_EQ(logger->records.size(), c.wantWarnings);
    });
  }
}

// NsecToHex

std::string upper(std::string s) {
  // Taking the character as unsigned char keeps toupper defined for bytes above 127, which a
  // signed char would pass on as negative numbers.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::toupper(ch); });
  return s;
}

// Encodes the bytes of a hex string under a chosen prefix. The result has a valid checksum, so a
// refusal must come from the prefix or the length. The hex must decode, since the result is
// dereferenced directly.
std::string bech32Of(std::string_view prefix, const std::string& hex) {
  auto bytes = base::HexDecode(hex);
  return nostr::bech32::EncodeBytes(prefix, *bytes);
}

TEST(NsecToHex, OnlyAnNsecIsAPrivateKey) {
  // The key of the NIP-19 example.
  const std::string nsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";
  const std::string key = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
  std::string badChecksum = nsec;
  badChecksum.back() = badChecksum.back() == 'q' ? 'p' : 'q';
  std::string mixedCase = nsec;
  mixedCase[0] = 'N';
  auto naddr = nostr::nip19::EncodeEntity(key, 30023, "quorvell/26-03-26/opening-remarks", {});
  std::vector<uint8_t> tlv;
  nostr::nip19::writeTLVEntry(tlv, 0, *base::HexDecode(key));
  // The key's 256 bits in 52 groups of five leave four bits over, which must be zero.
  auto groups = *nostr::bech32::ConvertBits(*base::HexDecode(key), 8, 5, true);
  groups.back() |= 1;
  const std::string strayBits = *nostr::bech32::Encode("nsec", groups);

  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" for "invalid nsec"
  } cases[] = {
      {"nsec", nsec, key},
      {"upper-case NSEC", upper(nsec), key},
      {"mixed case", mixedCase, ""},
      {"bad checksum", badChecksum, ""},
      {"npub of the same bytes", bech32Of("npub", key), ""},
      {"note of the same bytes", bech32Of("note", key), ""},
      {"nprofile", nostr::bech32::EncodeBytes("nprofile", tlv), ""},
      {"nevent", nostr::bech32::EncodeBytes("nevent", tlv), ""},
      {"naddr", *naddr, ""},
      {"unknown prefix", bech32Of("nkey", key), ""},
      {"nsec of 31 bytes", bech32Of("nsec", key.substr(0, 62)), ""},
      {"nsec of 33 bytes", bech32Of("nsec", key + "00"), ""},
      {"nsec with stray bits after the key", strayBits, ""},
      {"surrounding blanks", " " + nsec + "\n", ""},
      {"hex key", key, ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    auto r = toolkit::NsecToHex(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "invalid nsec") << c.name;
      EXPECT_EQ(r.error().unwrap(), nullptr) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->view(), c.want) << c.name;
    }
  }
}

TEST(NsecToHex, AMovedKeyLeavesNoCopyBehind) {
  auto r = toolkit::NsecToHex("nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5");
  ASSERT_TRUE(r);
  // The key inside r is moved out while r goes on holding a SecretKeyHex, whose view must now be
  // empty. The 64 characters are the 32 secret bytes in hex.
  toolkit::SecretKeyHex moved = std::move(*r);
  EXPECT_EQ(moved.view().size(), 64u);
  EXPECT_TRUE(r->view().empty());
}

// The three forms of a new key describe one key pair, and each call makes
// another one.
TEST(GenerateKey, NsecNpubAndHexAreOneKeyPair) {
  auto a = toolkit::GenerateKey();
  auto b = toolkit::GenerateKey();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  // Looping over pointers checks both results in place instead of copying them into the
  // initializer list.
  for (const auto* k : {&*a, &*b}) {
    EXPECT_EQ(k->Nsec.view().substr(0, 5), "nsec1");
    // The 63 characters are 5 for "nsec1", 52 for 32 bytes in groups of five bits (256 / 5,
    // rounded up) and 6 for the checksum.
    EXPECT_EQ(k->Nsec.view().size(), 63u);
    auto secret = toolkit::NsecToHex(k->Nsec.view());
    ASSERT_TRUE(secret) << secret.error().message();
    // Deriving the public key again from the decoded secret ties Nsec to PublicKeyHex; decoding
    // Npub below ties in the third form.
    EXPECT_EQ(nostr::GetPublicKey(secret->view()), k->PublicKeyHex);
    auto npub = nostr::nip19::Decode(k->Npub);
    ASSERT_TRUE(npub);
    EXPECT_EQ(npub->Prefix, "npub");
    EXPECT_EQ(std::get<std::string>(npub->Value), k->PublicKeyHex);
  }
  EXPECT_NE(a->Nsec.view(), b->Nsec.view());
  EXPECT_NE(a->PublicKeyHex, b->PublicKeyHex);
}

// PublishWithAuth

std::string okFor(const std::string& msg, bool ok, const std::string& reason) {
  auto at = msg.find("\"id\":\"");
  return "[\"OK\",\"" + msg.substr(at + 6, 64) + "\"," + (ok ? "true" : "false") + "," + base::JSONString(reason) +
         "]";
}

// The first quoted piece of a message is its envelope name, such as EVENT or AUTH, which is what
// wantSeen lists.
std::string label(const std::string& msg) { return qvtest::Quoted(msg, 0); }

TEST(PublishWithAuth, RelayAnswers) {
  struct Verdict {
    bool ok;
    std::string reason;
  };
  // Each message received uses up one verdict. In the second case the three verdicts answer the
  // EVENT, the AUTH and the repeated EVENT in turn.
  struct Case {
    const char* name;
    std::vector<Verdict> verdicts;  // one per message the relay receives, in order
    bool signerFails;
    std::vector<std::string> wantSeen;
    std::string want;  // "" for success
  } cases[] = {
      {"accepted", {{true, ""}}, false, {"EVENT"}, ""},
      {"auth-required: authenticate, then the same event again",
       {{false, "auth-required: sign in"}, {true, ""}, {true, ""}},
       false,
       {"EVENT", "AUTH", "EVENT"},
       ""},
      {"another refusal is returned as it is", {{false, "blocked: spam"}}, false, {"EVENT"}, "msg: blocked: spam"},
      {"the prefix in other letter case is no request to authenticate",
       {{false, "Auth-Required: sign in"}},
       false,
       {"EVENT"},
       "msg: Auth-Required: sign in"},
      {"the prefix later in the reason is no request to authenticate",
       {{false, "error: auth-required: sign in"}},
       false,
       {"EVENT"},
       "msg: error: auth-required: sign in"},
      {"authentication refused",
       {{false, "auth-required: sign in"}, {false, "restricted: not on the list"}},
       false,
       {"EVENT", "AUTH"},
       "NIP-42 auth: msg: restricted: not on the list"},
      {"refused again after authenticating",
       {{false, "auth-required: sign in"}, {true, ""}, {false, "auth-required: still no"}},
       false,
       {"EVENT", "AUTH", "EVENT"},
       "publish after auth: msg: auth-required: still no"},
      {"a signer that fails sends no AUTH",
       {{false, "auth-required: sign in"}},
       true,
       {"EVENT"},
       "NIP-42 auth: error signing auth event: no key here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::RunAsync([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Declared outside the handler so that the received messages can still be examined once the
      // handler has ended.
      std::optional<RelayPeer> peer;
      TestRelay relay(ex, [&](RelayPeer p) -> asio::awaitable<void> {
        peer = p;
        // The challenge is sent ahead of the first OK, and one websocket keeps its messages in
        // order, so the client has it by the time it is told to authenticate.
        co_await p.send(R"(["AUTH","the-challenge"])");
        for (const auto& v : c.verdicts) {
          auto m = co_await p.recv();
          // An empty result ends the script early; messages that did not come then show up as a
          // mismatch in the labels.
          if (!m) co_return;
          co_await p.send(okFor(*m, v.ok, v.reason));
        }
      });
      qvtest::SessionProbe probe;
      auto [r, err] = co_await nostr::RelayConnect(Context(), relay.url(), probe.options());
      CO_ASSERT_TRUE(err.has_value());
      // On failure the text given here ends the expected message "NIP-42 auth: error signing auth
      // event: no key here". Otherwise the event is signed in place.
      nostr::Relay::Signer sign = [&](nostr::Event& ev) -> Result<void> {
        if (c.signerFails) return base::Fail("no key here");
        return ev.Sign(qvtest::kTestSecret);
      };
      auto ev = qvtest::SignedEvent(1700000000, "hello");
      // This copy shows later that publishing, with or without authentication, leaves the caller's
      // event as it was.
      const nostr::Event before = ev;
      auto res = co_await toolkit::PublishWithAuth(Context(), r, sign, ev);
      if (c.want.empty()) {
        EXPECT_TRUE(res) << res.error().message();
      } else {
        CO_ASSERT_TRUE(!res);
        EXPECT_EQ(res.error().message(), c.want);
      }
      EXPECT_EQ(ev, before);
      // The client has to close first: the wait below ends with the connection, and reading the
      // list sooner could miss messages still on their way.
      co_await r->Close();
      CO_ASSERT_TRUE(peer.has_value());
      co_await peer->waitClosed();  // everything the client sent has been read
      const auto& seen = peer->received();
      std::vector<std::string> labels;
      for (const auto& m : seen) labels.push_back(label(m));
      EXPECT_EQ(labels, c.wantSeen);
      if (labels.size() == 3) {
        EXPECT_EQ(seen[0], seen[2]) << "the same event, same id and signature";
        auto auth = nostr::ParseMessage(seen[1]);
        CO_ASSERT_TRUE(auth.has_value());
        // In the three-message cases the AUTH comes second, and this cast depends on that.
        const auto& a = static_cast<nostr::AuthEnvelope&>(**auth);
        // NIP-42 assigns kind 22242 to the event with which a client authenticates.
        EXPECT_EQ(a.Event.Kind, 22242);
        // The sizes are checked before indexing; the challenge must come back as the value of the
        // second tag.
        CO_ASSERT_TRUE(a.Event.Tags.size() == 2 && a.Event.Tags[1].size() == 2);
        EXPECT_EQ(a.Event.Tags[1][1], "the-challenge");
      }
    });
  }
}

}  // namespace
