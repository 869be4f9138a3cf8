/*
 * Checks how relay messages are read into envelopes and written back, and how single fields are
 * pulled out of raw message text. Most tests hand a JSON text to ParseMessage, cast the envelope
 * it returns to its concrete type and compare fields; the label and error tables also go through
 * ParseEnvelope, which must give the same result by value. The writing tests set fields directly,
 * compare the exact bytes from MarshalJSON and in several cases parse them again. The extractor
 * tests work on the text alone, including cut-off text, and pin what comes back when nothing
 * usable is found.
 */
#include "nostr/wire/envelopes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/hex.hpp"

namespace nostr {
namespace {

const std::string kSecret = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";

// The content holds a newline, quotes and U+2028, so the event's JSON contains escapes as well as
// raw UTF-8. A test that changes a field afterwards has to sign again if it cares about the id or
// signature.
Event signedEvent() {
  Event ev;
  ev.CreatedAt = 1700000000;
  ev.Kind = 30023;
  ev.Tags = {{"d", "quorvell/2026-01-02/slug"}, {"t", "x"}};
  ev.Content = "line\n\"quoted\" \xe2\x80\xa8";
  EXPECT_TRUE(ev.Sign(kSecret));
  return ev;
}

// Gives null when the envelope is of another type. The pointer is borrowed from env and is valid
// only as long as env holds the envelope.
template <typename T>
T* as(const std::unique_ptr<Envelope>& env) {
  return dynamic_cast<T*>(env.get());
}

// A message that parses gives a text naming its label, which matches no expected error. The
// comparison then fails with a readable message, where asking a success for its error would not.
std::string errorOf(std::string_view message) {
  auto r = ParseMessage(message);
  return r ? std::string("no error, got ") + std::string(r.value()->Label()) : r.error().message();
}

// The same through the parser that gives the envelope by value.
std::string valueErrorOf(std::string_view message) {
  auto r = ParseEnvelope(message);
  if (!r) return r.error().message();
  return "no error, got " + std::string(std::visit([](const Envelope& e) { return e.Label(); }, *r));
}

TEST(ParseMessage, PicksEnvelopeByLabel) {
  const Event ev = signedEvent();
  const std::string json = ev.String();
  struct Case {
    std::string message, label;
  };
  // EVENT appears with and without a subscription id, and the last case has whitespace around
  // every token, so finding the label cannot depend on a fixed offset.
  const std::vector<Case> cases = {
      {"[\"EVENT\"," + json + "]", "EVENT"},
      {"[\"EVENT\",\"3:\"," + json + "]", "EVENT"},
      {R"(["REQ","1:",{}])", "REQ"},
      {R"(["COUNT","1:",{"count":5}])", "COUNT"},
      {R"(["NOTICE","hi"])", "NOTICE"},
      {R"(["EOSE","1:"])", "EOSE"},
      {R"(["CLOSE","1:"])", "CLOSE"},
      {R"(["CLOSED","1:","why"])", "CLOSED"},
      {R"(["OK","id",true,""])", "OK"},
      {R"(["AUTH","challenge"])", "AUTH"},
      {" [ \"EOSE\" , \"x\" ] \n", "EOSE"},
  };
  for (const auto& c : cases) {
    auto env = ParseMessage(c.message);
    ASSERT_TRUE(env) << c.message << ": " << env.error().message();
    EXPECT_EQ((*env)->Label(), c.label);
    // By value: the alternative of that label, read the same way.
    auto value = ParseEnvelope(c.message);
    ASSERT_TRUE(value) << c.message << ": " << value.error().message();
    // The return type is spelled out because a deduced one would be Envelope by value, and the
    // concrete type would be lost. The reference points into value, which has to stay alive while
    // held is used.
    const Envelope& held = std::visit([](const Envelope& e) -> const Envelope& { return e; }, *value);
    EXPECT_EQ(held.Label(), c.label);
    // Comparing the written form covers all fields that are written, without a comparison for each
    // envelope type.
    EXPECT_EQ(*held.MarshalJSON(), *(*env)->MarshalJSON()) << c.message;
  }
}

TEST(ParseMessage, Errors) {
  struct Case {
    std::string message, error;
  };
  // The texts are compared whole, so they are part of what the parser promises, down to "Auth" in
  // mixed case. An object with an EVENT key is still taken for an EVENT and fails only when that
  // envelope is decoded. CLOSE and CLOSED refuse an extra element, while SimpleEnvelopes and
  // OnlyLiteralTrueIsTrue show NOTICE, EOSE and OK ignoring one.
  const std::vector<Case> cases = {
      {"[]", "malformed json"},
      {"", "malformed json"},
      {"[\"EVENT", "malformed json"},
      {R"(["PING"])", "unknown envelope label"},
      {R"(["event",{}])", "unknown envelope label"},
      {R"(["EVEN\u0054",{}])", "unknown envelope label"},  // the label is not unescaped
      {R"({"EVENT":1})", "failed to decode EVENT envelope"},
      {R"(["EVENT","a","b",{}])", "failed to decode EVENT envelope"},
      {R"(["EVENT"])", "failed to decode EVENT envelope"},
      {R"(["REQ","1:"])", "failed to decode REQ envelope: missing filters"},
      {R"(["COUNT","1:"])", "failed to decode COUNT envelope: missing filters"},
      {R"(["NOTICE"])", "failed to decode NOTICE envelope"},
      {R"(["EOSE"])", "failed to decode EOSE envelope"},
      {R"(["CLOSE","x","y"])", "failed to decode CLOSE envelope"},
      {R"(["CLOSE"])", "failed to decode CLOSE envelope"},
      {R"(["CLOSED","x"])", "failed to decode CLOSED envelope"},
      {R"(["CLOSED","x","y","z"])", "failed to decode CLOSED envelope"},
      {R"(["OK","id",true])", "failed to decode OK envelope: missing fields"},
      {R"(["AUTH"])", "failed to decode Auth envelope: missing fields"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.message), c.error) << c.message;
    EXPECT_EQ(valueErrorOf(c.message), c.error) << c.message;
  }
  // One text has something after the array and the other never closes it. Just the start of the
  // error is pinned, so the detail after it may change.
  EXPECT_TRUE(errorOf(R"(["NOTICE","x"] x)").starts_with("invalid JSON"));
  EXPECT_TRUE(errorOf(R"(["NOTICE","x")").starts_with("invalid JSON"));
  auto unknown = ParseMessage(R"(["PING"])");
  ASSERT_FALSE(unknown);
  // Callers can tell an unknown label from a broken message by the error's identity, without
  // comparing text. The EOSE case below shows that a known label with missing fields is not
  // reported this way.
  EXPECT_TRUE(unknown.error().is(ErrUnknownLabel()));
  auto other = ParseMessage(R"(["EOSE"])");
  EXPECT_FALSE(other.error().is(ErrUnknownLabel()));
  auto unknownValue = ParseEnvelope(R"(["PING"])");
  ASSERT_FALSE(unknownValue);
  EXPECT_TRUE(unknownValue.error().is(ErrUnknownLabel()));
}

TEST(EventEnvelope, ReadBothForms) {
  const Event ev = signedEvent();
  auto plain = ParseMessage("[\"EVENT\"," + ev.String() + "]");
  ASSERT_TRUE(plain);
  auto* e = as<EventEnvelope>(*plain);
  ASSERT_NE(e, nullptr);
  // The id is absent here, not empty. The case with 7 as its id reads as an empty string, so the
  // two message forms stay distinguishable after reading.
  EXPECT_FALSE(e->SubscriptionID);
  EXPECT_EQ(e->Event, ev);

  auto sub = ParseMessage("[\"EVENT\",\"3:\"," + ev.String() + "]");
  ASSERT_TRUE(sub);
  e = as<EventEnvelope>(*sub);
  EXPECT_EQ(e->SubscriptionID, "3:");
  EXPECT_EQ(e->Event, ev);
  EXPECT_EQ(e->Event.CheckSignature(), true);

  // A subscription id that is no string reads as empty.
  auto odd = ParseMessage("[\"EVENT\",7," + ev.String() + "]");
  ASSERT_TRUE(odd);
  EXPECT_EQ(as<EventEnvelope>(*odd)->SubscriptionID, "");

  // The event reader's own error comes through unchanged.
  EXPECT_EQ(errorOf(R"(["EVENT","s",{"kind":"1"}])"), "wrong JSON type for kind");
  EXPECT_EQ(errorOf(R"(["EVENT","s","not an event"])"), "wrong JSON type for event: want an object");
}

// The id is hashed from the content's text as received when that text is
// already the canonical escaped form, and from the content escaped again
// otherwise; either way it is the event's id and its signature holds.
TEST(EventEnvelope, IdReadAlongWithTheContent) {
  struct Case {
    std::string spelling;  // between the quotes, as a relay might send it
    bool canonical;
  };
  // Padding that moves escapes away from the start of the text. In the longest canonical case they
  // begin at offsets 40, 82 and 101.
  std::string clean(40, 'a');
  std::vector<Case> cases = {
      {"plain words", true},
      {"", true},
      {R"(line\nbreak \"q\" back\\slash \ttab \bbs \fff \rcr)", true},
      {R"(\u0001 and \u001f and \u000b)", true},
      {"\xc3\xa9 \xf0\x9f\x98\x80 raw UTF-8", true},
      {clean + R"(\n)" + clean + R"(\u0002)" + clean.substr(0, 13) + R"(\\)", true},
      {R"(\u000a)", false},  // a newline has its short form
      {R"(\u001F)", false},  // upper-case hex
      {R"(\u007f)", false},  // DEL is written as it is
      {R"(\u00e9)", false},
      {R"(\ud83d\ude00)", false},
      {clean.substr(0, 31) + R"(\/)", false},
      {clean + R"(\n)" + clean + R"(\u0041)", false},
  };
  // Escapes at every offset within a block, and across the block's end.
  for (size_t k = 0; k < 20; ++k) cases.push_back({std::string(k, 'x') + R"(\u0002y\"z)", true});
  for (size_t k = 0; k < 20; ++k) cases.push_back({std::string(k, 'x') + R"(\u0041)", false});

  auto message = [](const Event& ev, const std::string& spelling) {
    return R"(["EVENT","s",{"id":")" + ev.ID + R"(","pubkey":")" + ev.PubKey + R"(","created_at":)" +
           std::to_string(ev.CreatedAt) + R"(,"kind":30023,"tags":[["d","a\nb"],["t","\u00e9"]],"content":")" +
           std::string(ev.Content) + R"(","sig":")" + ev.Sig + "\"}]";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    // The text the spelling stands for, signed as an author would.
    Event spelled;
    // This event only carries the spelling through the reader, to learn which text it stands for.
    // Its id, key and signature are empty, which is fine because reading does not check them.
    spelled.Content = c.spelling;
    auto first = ParseMessage(message(spelled, c.spelling));
    ASSERT_TRUE(first) << first.error().message();
    Event ev;
    ev.CreatedAt = 1700000000;
    ev.Kind = 30023;
    ev.Tags = {{"d", "a\nb"}, {"t", "\xc3\xa9"}};
    ev.Content = as<EventEnvelope>(*first)->Event.Content;
    ASSERT_TRUE(ev.Sign(kSecret));

    // Keeps the id, key and signature made for the decoded text and swaps in the spelling, as the
    // message would arrive.
    Event sent = ev;
    sent.Content = c.spelling;
    auto got = ParseMessage(message(sent, c.spelling));
    ASSERT_TRUE(got);
    auto* e = as<EventEnvelope>(*got);
    EXPECT_EQ(e->Event, ev);
    // Checked in both directions: a canonical text must give an id, and any other must not,
    // because hashing it as received would give a wrong one.
    EXPECT_EQ(e->ReadID.has_value(), c.canonical);
    if (e->ReadID) {
      // ReadID holds raw bytes while the event's ID is hex text, hence the encoding.
      EXPECT_EQ(base::HexEncode(*e->ReadID), ev.ID);
      EXPECT_EQ(e->Event.CheckSignatureOver(*e->ReadID), true);
    }
    EXPECT_EQ(e->Event.CheckSignature(), true);

    // Another author's signature does not hold over the id read along.
    Event other = ev;
    ASSERT_TRUE(other.Sign("0000000000000000000000000000000000000000000000000000000000000003"));
    // Only the signature is taken over; the id and public key remain those of the first author.
    // The signature is well formed and belongs to the same text, so it can fail only because of
    // the key and the id it was made for.
    sent.Sig = other.Sig;
    auto forged = ParseMessage(message(sent, c.spelling));
    ASSERT_TRUE(forged);
    e = as<EventEnvelope>(*forged);
    if (e->ReadID) {
      EXPECT_EQ(e->Event.CheckSignatureOver(*e->ReadID), false);
    }
  }

  // A message read into an envelope that held another event forgets its id.
  EventEnvelope reused;
  Event ev = signedEvent();
  // The content no longer matches the signature, yet the message reads, since reading does not
  // verify it.
  ev.Content = "plain";
  ASSERT_TRUE(reused.FromJSON("[\"EVENT\"," + ev.String() + "]"));
  ASSERT_TRUE(reused.ReadID);
  // A slash is written plainly in canonical form, so \/ gives no id. If the earlier one stayed, a
  // signature check over ReadID would be made against the previous event.
  ASSERT_TRUE(reused.FromJSON(R"(["EVENT",{"kind":1,"content":"\/"}])"));
  EXPECT_FALSE(reused.ReadID);
}

TEST(EventEnvelope, Writing) {
  const Event ev = signedEvent();
  EventEnvelope env;
  env.Event = ev;
  EXPECT_EQ(*env.MarshalJSON(), "[\"EVENT\"," + ev.String() + "]");
  env.SubscriptionID = "7:";
  EXPECT_EQ(*env.MarshalJSON(), "[\"EVENT\",\"7:\"," + ev.String() + "]");
  // String() gives just the event, without label or subscription id, even though an id is set.
  // AuthEnvelope differs: its String() is the whole message.
  EXPECT_EQ(env.String(), ev.String());

  EventEnvelope back;
  ASSERT_TRUE(back.FromJSON(*env.MarshalJSON()));
  EXPECT_EQ(back.SubscriptionID, "7:");
  EXPECT_EQ(back.Event, ev);
}

TEST(ReqEnvelope, ReadAndWrite) {
  // Three filters: an ordinary one, one with limit 0 and a null. The null reads as an empty filter
  // and is written back as {}.
  auto env = ParseMessage(R"(["REQ","1:",{"kinds":[30023],"#d":["x"]},{"limit":0},null])");
  ASSERT_TRUE(env) << env.error().message();
  auto* req = as<ReqEnvelope>(*env);
  EXPECT_EQ(req->SubscriptionID, "1:");
  ASSERT_EQ(req->Filters.size(), 3u);
  EXPECT_EQ(req->Filters[0].String(), R"({"kinds":[30023],"#d":["x"]})");
  // A limit of zero has its own flag, so it is not confused with no limit and is still there when
  // the filter is written again.
  EXPECT_TRUE(req->Filters[1].LimitZero);
  EXPECT_EQ(req->Filters[2], Filter{});
  EXPECT_EQ(*req->MarshalJSON(), R"(["REQ","1:",{"kinds":[30023],"#d":["x"]},{"limit":0},{}])");
  EXPECT_EQ(req->String(), R"([{"kinds":[30023],"#d":["x"]},{"limit":0},{}])");

  // Filters are counted from zero, so an error in the second one names filter 1.
  EXPECT_EQ(errorOf(R"(["REQ","1:",{},{"kinds":"x"}])"), "wrong JSON type for kinds -- on filter 1");
  EXPECT_EQ(errorOf(R"(["REQ","1:",[]])"), "wrong JSON type for filter: want an object -- on filter 0");
}

TEST(CountEnvelope, ResultAndRequestForms) {
  // 512 hex digits make the 256 bytes expected below. Two digits fewer and the value is dropped
  // without an error, while the count is still read.
  const std::string hll(512, 'a');
  struct Case {
    std::string message;
    std::optional<int64_t> count;
    size_t hllBytes;  // 0: absent
    std::string filter;
  };
  // A numeric count makes the message a result, and what follows is not looked at: the filter with
  // kinds "ignored" would otherwise be a type error. A count given as the string "5" does not
  // qualify, so that message is read as a request.
  const std::vector<Case> cases = {
      {R"(["COUNT","1:",{"count":5}])", 5, 0, "{}"},
      {R"(["COUNT","1:",{"count":5,"hll":")" + hll + R"("}])", 5, 256, "{}"},
      {R"(["COUNT","1:",{"count":5,"hll":")" + hll.substr(2) + R"("}])", 5, 0, "{}"},
      {R"(["COUNT","1:",{"count":5,"other":[1]},{"kinds":"ignored"}])", 5, 0, "{}"},
      {R"(["COUNT","1:",{"kinds":[1]}])", std::nullopt, 0, R"({"kinds":[1]})"},
      {R"(["COUNT","1:",{"count":"5","kinds":[1]}])", std::nullopt, 0, R"({"kinds":[1]})"},
      // Later filters replace members of earlier ones, tag conditions wholesale.
      {R"(["COUNT","1:",{"kinds":[1],"#a":["x"]},{"limit":2,"#b":["y"]}])", std::nullopt, 0,
       R"({"kinds":[1],"limit":2,"#b":["y"]})"},
  };
  for (const auto& c : cases) {
    auto env = ParseMessage(c.message);
    ASSERT_TRUE(env) << c.message << ": " << env.error().message();
    auto* count = as<CountEnvelope>(*env);
    EXPECT_EQ(count->SubscriptionID, "1:");
    EXPECT_EQ(count->Count, c.count) << c.message;
    // An absent value counts as 0 bytes here, so the table needs no optional for it.
    EXPECT_EQ(count->HyperLogLog ? count->HyperLogLog->size() : 0, c.hllBytes) << c.message;
    EXPECT_EQ(count->Filter.String(), c.filter) << c.message;
  }
  // The length is right but z is no hex digit. Unlike a wrong length, this fails the whole
  // message.
  std::string badHll(512, 'z');
  auto r = ParseMessage(R"(["COUNT","1:",{"count":5,"hll":")" + badHll + R"("}])");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasPrefix("invalid \"hll\" value in COUNT message: ")) << r.error().message();
  EXPECT_EQ(errorOf(R"(["COUNT","1:",{"kinds":"x"}])"), "wrong JSON type for kinds -- on filter 0");
  EXPECT_EQ(errorOf(R"(["COUNT","1:",{},{"ids":1}])"), "wrong JSON type for ids -- on filter 1");
}

TEST(CountEnvelope, Writing) {
  // With no Count set the envelope is written as a request with its filter; once Count is set, the
  // result object takes the filter's place.
  CountEnvelope req;
  req.SubscriptionID = "2:";
  req.Filter.Kinds = std::vector<int64_t>{30023};
  EXPECT_EQ(*req.MarshalJSON(), R"(["COUNT","2:",{"kinds":[30023]}])");

  CountEnvelope res;
  res.SubscriptionID = "2:";
  res.Count = 42;
  EXPECT_EQ(*res.MarshalJSON(), R"(["COUNT","2:",{"count":42}])");
  res.HyperLogLog = std::vector<uint8_t>(256, 0xab);
  std::string hex;
  for (int i = 0; i < 256; ++i) hex += "ab";
  EXPECT_EQ(*res.MarshalJSON(), R"(["COUNT","2:",{"count":42,"hll":")" + hex + R"("}])");
  CountEnvelope back;
  ASSERT_TRUE(back.FromJSON(*res.MarshalJSON()));
  EXPECT_EQ(back.HyperLogLog, res.HyperLogLog);

  // Reading drops a value of the wrong length, but writing refuses one: three bytes make
  // MarshalJSON fail.
  res.HyperLogLog = std::vector<uint8_t>(3, 1);
  EXPECT_FALSE(res.MarshalJSON());
}

TEST(SimpleEnvelopes, ReadFields) {
  auto notice = ParseMessage(R"(["NOTICE","a \"b\"\n",1])");
  ASSERT_TRUE(notice);
  EXPECT_EQ(as<NoticeEnvelope>(*notice)->Message, "a \"b\"\n");

  // A lone surrogate escape reads as U+FFFD, as in event text.
  auto odd = ParseMessage(R"(["NOTICE","\ud800!"])");
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ(as<NoticeEnvelope>(*odd)->Message, "\xef\xbf\xbd!");

  // The extra "y" is ignored. CLOSE is stricter and reports a decoding error for the same layout.
  auto eose = ParseMessage(R"(["EOSE","x","y"])");
  ASSERT_TRUE(eose);
  EXPECT_EQ(as<EOSEEnvelope>(*eose)->SubscriptionID, "x");

  auto close = ParseMessage(R"(["CLOSE","x"])");
  ASSERT_TRUE(close);
  EXPECT_EQ(as<CloseEnvelope>(*close)->SubscriptionID, "x");

  auto closed = ParseMessage(R"(["CLOSED","1:","auth-required: log in"])");
  ASSERT_TRUE(closed);
  EXPECT_EQ(as<ClosedEnvelope>(*closed)->SubscriptionID, "1:");
  EXPECT_EQ(as<ClosedEnvelope>(*closed)->Reason, "auth-required: log in");
}

TEST(OKEnvelope, OnlyLiteralTrueIsTrue) {
  struct Case {
    std::string message;
    bool ok;
  };
  // The third element has to be the bare word true. The string "true", the number 1 and null all
  // read as false without an error, so an unclear answer never counts as acceptance. Whitespace
  // around the word and a fifth element make no difference.
  const std::vector<Case> cases = {
      {R"(["OK","abc",true,""])", true},        {R"(["OK","abc", true ,"",9])", true},
      {R"(["OK","abc","true",""])", false},     {R"(["OK","abc",false,"blocked: no"])", false},
      {R"(["OK","abc",1,""])", false},          {R"(["OK","abc",null,""])", false},
  };
  for (const auto& c : cases) {
    auto env = ParseMessage(c.message);
    ASSERT_TRUE(env) << c.message << ": " << env.error().message();
    auto* ok = as<OKEnvelope>(*env);
    EXPECT_EQ(ok->EventID, "abc");
    EXPECT_EQ(ok->OK, c.ok) << c.message;
  }
  auto reason = ParseMessage(R"(["OK","abc",false,"auth-required: who are you"])");
  EXPECT_EQ(as<OKEnvelope>(*reason)->Reason, "auth-required: who are you");
}

TEST(AuthEnvelope, ChallengeOrEvent) {
  auto challenge = ParseMessage(R"(["AUTH","some-challenge"])");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(as<AuthEnvelope>(*challenge)->Challenge, "some-challenge");

  auto number = ParseMessage(R"(["AUTH",5])");
  ASSERT_TRUE(number);
  // The challenge is present but empty, like an odd subscription id in an EVENT. Only the event
  // form leaves it absent.
  EXPECT_EQ(as<AuthEnvelope>(*number)->Challenge, "");

  const Event ev = signedEvent();
  auto withEvent = ParseMessage("[\"AUTH\"," + ev.String() + "]");
  ASSERT_TRUE(withEvent);
  auto* auth = as<AuthEnvelope>(*withEvent);
  EXPECT_FALSE(auth->Challenge);
  EXPECT_EQ(auth->Event, ev);

  AuthEnvelope both;
  both.Challenge = "c\"1";
  both.Event = ev;
  // With both set, the challenge wins and the event is not written; it has to be reset before the
  // event goes out.
  EXPECT_EQ(*both.MarshalJSON(), R"(["AUTH","c\"1"])");
  both.Challenge.reset();
  EXPECT_EQ(*both.MarshalJSON(), "[\"AUTH\"," + ev.String() + "]");
  EXPECT_EQ(both.String(), *both.MarshalJSON());
}

TEST(Writing, SimpleLayouts) {
  NoticeEnvelope notice;
  // Only the control character is escaped. The angle brackets stay as they are, since the writer
  // does no HTML escaping.
  notice.Message = "a\x01<b>";
  EXPECT_EQ(*notice.MarshalJSON(), R"(["NOTICE","a\u0001<b>"])");
  EXPECT_EQ(notice.String(), *notice.MarshalJSON());
  EOSEEnvelope eose;
  eose.SubscriptionID = "1:";
  EXPECT_EQ(*eose.MarshalJSON(), R"(["EOSE","1:"])");
  CloseEnvelope close;
  close.SubscriptionID = "1:";
  EXPECT_EQ(*close.MarshalJSON(), R"(["CLOSE","1:"])");
  ClosedEnvelope closed;
  closed.SubscriptionID = "1:";
  closed.Reason = "error: \"x\"";
  EXPECT_EQ(*closed.MarshalJSON(), R"(["CLOSED","1:","error: \"x\""])");
  OKEnvelope ok;
  ok.EventID = "abc";
  ok.OK = true;
  // An empty reason is still written. The reader needs that fourth element and reports missing
  // fields without it.
  EXPECT_EQ(*ok.MarshalJSON(), R"(["OK","abc",true,""])");
  ok.OK = false;
  ok.Reason = "duplicate:";
  EXPECT_EQ(*ok.MarshalJSON(), R"(["OK","abc",false,"duplicate:"])");
  ReqEnvelope req;
  req.SubscriptionID = "1:";
  // Writing does not ask for a filter, but reading does: ParseMessage answers this same text with
  // "missing filters".
  EXPECT_EQ(*req.MarshalJSON(), R"(["REQ","1:"])");
}

TEST(Writing, OddIdsCannotBreakTheMessage) {
  EventEnvelope ev;
  ev.SubscriptionID = "a\"b";
  // The unset id, pubkey and sig are left out, while kind, created_at, tags and content are
  // written even with their default values.
  EXPECT_EQ(*ev.MarshalJSON(), R"(["EVENT","a\"b",{"kind":0,"created_at":0,"tags":[],"content":""}])");
  ReqEnvelope req;
  req.SubscriptionID = "x\\\"";
  req.Filters = {Filter{}};
  EXPECT_EQ(*req.MarshalJSON(), R"(["REQ","x\\\"",{}])");
  CountEnvelope count;
  count.SubscriptionID = "\n";
  EXPECT_EQ(*count.MarshalJSON(), R"(["COUNT","\n",{}])");
  OKEnvelope ok;
  ok.EventID = "\"";
  EXPECT_EQ(*ok.MarshalJSON(), R"(["OK","\"",false,""])");
  // The pointers refer to the locals above and own nothing. Writing, parsing and writing again
  // must give the same text, which shows that a quote, backslash or newline in an id neither ends
  // the string early nor gets escaped twice.
  for (Envelope* env : std::vector<Envelope*>{&ev, &req, &count, &ok}) {
    auto back = ParseMessage(*env->MarshalJSON());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*(*back)->MarshalJSON(), *env->MarshalJSON());
  }
}

TEST(Writing, RoundTripsThroughParseMessage) {
  std::vector<std::unique_ptr<Envelope>> envs;
  auto closed = std::make_unique<ClosedEnvelope>();
  closed->SubscriptionID = "9:";
  closed->Reason = "r\xe2\x80\xa8";
  envs.push_back(std::move(closed));
  auto ok = std::make_unique<OKEnvelope>();
  ok->EventID = std::string(64, 'f');
  ok->OK = true;
  ok->Reason = "fine";
  envs.push_back(std::move(ok));
  auto notice = std::make_unique<NoticeEnvelope>();
  notice->Message = "\xf0\x9f\x98\x80";
  envs.push_back(std::move(notice));
  // The envelopes are compared by their text, so the loop needs only the base type and a new kind
  // can be added to the list without touching it.
  for (const auto& env : envs) {
    auto text = env->MarshalJSON();
    ASSERT_TRUE(text);
    auto back = ParseMessage(*text);
    ASSERT_TRUE(back) << *text;
    EXPECT_EQ(*(*back)->MarshalJSON(), *text);
  }
}

// Extractors

TEST(Extractors, SubscriptionIds) {
  struct Case {
    std::string message, subID;
  };
  // An id that is cut off before its closing quote gives an empty result, not a partial one, and
  // so does a message with another label such as OK.
  const std::vector<Case> cases = {
      {R"(["EVENT","12:feed",{"id":"x"}])", "12:feed"},
      {R"(["EVENT",{"id":"x"}])", "id"},  // substring search: no subscription id to find
      {R"(["EVENT","abc)", ""},
      {R"(["EVENT")", ""},
      {R"(["OK","abc",true,""])", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractSubID(c.message), c.subID) << c.message;

  struct Serial {
    std::string subID;
    int64_t serial;
  };
  // The number is read from the text before the first colon, so 1:2:3 gives 1. Without a colon the
  // result is -1; with one but no clean number before it, as in "x:1" or "1 :", it is 0. Numbers
  // too large for 64 bits stop at the nearest limit instead of wrapping.
  const std::vector<Serial> serials = {
      {"12:feed", 12}, {"feed", -1},  {"x:1", 0},
      {"7:", 7},       {":", 0},      {"-3:x", -3},
      {"+4:", 4},      {"1:2:3", 1},  {"99999999999999999999:", INT64_MAX},
      {"-99999999999999999999:", INT64_MIN}, {"1 :", 0}, {"", -1},
  };
  for (const auto& s : serials) EXPECT_EQ(subIdToSerial(s.subID), s.serial) << s.subID;
}

TEST(Extractors, EventFields) {
  const Event ev = signedEvent();
  const std::string message = "[\"EVENT\",\"3:\"," + ev.String() + "]";
  const std::string sub = std::string(extractSubID(message));
  ASSERT_EQ(sub, "3:");
  // The search starts behind the subscription id, so nothing in that id can be mistaken for the
  // event's own "id" member.
  EXPECT_EQ(extractEventID(afterSubID(message, sub)), ev.ID);
  // The rest begins at the quote that closes the subscription id, not at the event's opening
  // brace.
  EXPECT_EQ(afterSubID(message, sub).substr(0, 2), "\",");
  EXPECT_EQ(afterSubID(R"(["EVENT","3:)", "3:"), "");
  EXPECT_EQ(afterSubID(R"(["EVENT",")", "3:"), "");  // shorter than its own prefix
  EXPECT_EQ(extractEventPubKey(message), ev.PubKey);
  EXPECT_EQ(extractDTag(message), "quorvell/2026-01-02/slug");
  EXPECT_EQ(extractTimestamp(message), 1700000000);

  // An id has to be 64 characters long, so a short one gives nothing instead of a fragment.
  EXPECT_EQ(extractEventID(R"({"id":"abc"})"), "");  // cut short
  EXPECT_EQ(extractEventID(R"({"id")"), "");
  EXPECT_EQ(extractEventPubKey(R"({"pubkey":")" + std::string(63, 'a')), "");
  // The 64 characters are enough; the closing quote may be missing. With 63 the result is empty.
  EXPECT_EQ(extractEventPubKey(R"({"pubkey":")" + std::string(64, 'a')), std::string(64, 'a'));
  // The search wants "d" directly after the bracket, so a space there hides the tag. A space
  // before the value, as in the next case, does no harm.
  EXPECT_EQ(extractDTag(R"({"tags":[[ "d","spaced"]]})"), "");
  EXPECT_EQ(extractDTag(R"({"tags":[["d", "spaced"]]})"), "spaced");
  // With several "d" tags the first one wins.
  EXPECT_EQ(extractDTag(R"({"tags":[["e","x"],["d","first"],["d","second"]]})"), "first");
  EXPECT_EQ(extractDTag(R"({"tags":[["d"]]})"), "");
  EXPECT_EQ(extractDTag(R"(["d","open)"), "");

  struct Time {
    std::string message;
    int64_t ts;
  };
  // The digits need something after them: 17 followed by a comma, brace or space is taken, but 17
  // at the end of the text gives 0, since more digits might have followed. A minus sign is
  // skipped, so -17 gives 17. A fraction, a quoted value, a missing member and a number beyond 64
  // bits all give 0.
  const std::vector<Time> times = {
      {R"({"created_at": 1700000000,"kind":1})", 1700000000},
      {R"({"created_at":17})", 17},
      {R"({"created_at":-17,"x":1})", 17},
      {R"({"created_at":17 })", 17},
      {R"({"created_at":17)", 0},
      {R"({"created_at":1.5,"x":1})", 0},
      {R"({"kind":1})", 0},
      {R"({"created_at":"x"})", 0},
      {R"({"created_at":99999999999999999999,"x":1})", 0},
  };
  for (const auto& t : times) EXPECT_EQ(extractTimestamp(t.message), t.ts) << t.message;
}

}  // namespace
}  // namespace nostr
