#include "nostr/wire/envelopes.hpp"

#include <cstring>
#include <type_traits>

#include "base/hex.hpp"
#include "nostr/event/event_json.hpp"
#include "nostr/event/serial.hpp"
#include "nostr/wire/filter_json.hpp"

namespace nostr {

namespace od = jsonread::od;
using jsonread::Err;

// Subscription and event ids go through the string escaper like every other
// text: the ids this system makes come out byte for byte, and an odd id from
// elsewhere cannot break the message.

namespace {

// Exactly accepts either of two lengths, n or alt, so a message with a single valid length passes
// it twice. AtLeast looks at n alone.
enum class Count { Exactly, AtLeast };

// Walks the top-level elements of a message after checking their number.
// read(index, value) is called for each element from 1 on; setting stop
// makes the rest be skipped. A text that is not an array counts as one
// element (none for null), which no message accepts.
template <typename Read>
base::Result<void> readElements(std::string_view text, Count how, size_t n, size_t alt, const char* countError,
                                Read&& read, size_t* countOut = nullptr) {
  // Declared before the document, so it is released after it.
  jsonread::Lease lease;
  od::document doc;
  if (auto e = lease.Iterate(text).get(doc)) return base::Fail(Err(e));
  od::json_type t;
  if (auto e = doc.type().get(t)) return base::Fail(Err(e));
  if (t != od::json_type::array) return base::Fail(countError);
  od::array arr;
  if (auto e = doc.get_array().get(arr)) return base::Fail(Err(e));
  size_t count;
  // The elements are counted before the first one is read, so a message of the wrong length fails
  // without read having been called.
  if (auto e = arr.count_elements().get(count)) return base::Fail(Err(e));
  bool ok = how == Count::AtLeast ? count >= n : (count == n || count == alt);
  if (!ok) return base::Fail(countError);
  // Set before the walk starts, because EventEnvelope's callback needs the total to tell what
  // element 1 is.
  if (countOut) *countOut = count;
  size_t index = 0;
  bool stop = false;
  for (auto el : arr) {
    od::value v;
    if (auto e = el.get(v)) return base::Fail(Err(e));
    // The label and the elements after a stop are still passed over one by one, so an error that
    // Skip finds in them fails the message.
    if (index == 0 || stop) {
      if (auto e = jsonread::Skip(v)) return base::Fail(Err(e));
    } else if (auto r = read(index, v, stop); !r) {
      return r;
    }
    ++index;
  }
  return jsonread::AtEnd(doc);
}

base::Result<void> setString(od::value v, std::string& out) { return jsonread::StringValue(v, out); }

// Filters are numbered from 0, after the label and the subscription id: the element at index 3 is
// filter 1.
base::Error onFilter(const base::Error& err, size_t i) {
  return base::Error(err.message() + " -- on filter " + std::to_string(i));
}

template <typename Write>
base::Result<std::string> marshal(size_t reserve, Write&& write) {
  base::JSONWriter w(reserve);
  write(w);
  if (w.Error()) return base::Fail(*w.Error());
  return w.Take();
}

template <typename Write>
std::string text(size_t reserve, Write&& write) {
  base::JSONWriter w(reserve);
  write(w);
  return w.Take();
}

// An estimate for the writer's reserve, not a limit: 100 bytes of content and two tags give 300 +
// 100 + 160 = 560.
size_t eventSize(const Event& ev) { return 300 + ev.Content.size() + 80 * ev.Tags.size(); }

}  // namespace

// EVENT

base::Result<void> EventEnvelope::FromJSON(std::string_view message) {
  size_t count = 0;
  // A reused envelope must not keep the id of its previous event when this one gets none.
  ReadID.reset();
  // Hashed here, while the content's escaped text is still in the lease:
  // when it is canonical already, it need not be escaped again for the id.
  auto readEvent = [&](od::value v) -> base::Result<void> {
    std::optional<std::string_view> escaped;
    auto r = jsonread::ReadEvent(v, Event, &escaped);
    // The hash takes the other fields from Event, so it has to wait until ReadEvent has filled
    // them. Without escaped text ReadID stays absent, and the id must be worked out elsewhere.
    if (r && escaped) HashSerializedWithContent(Event, *escaped, ReadID.emplace().data());
    return r;
  };
  return readElements(
      message, Count::Exactly, 2, 3, "failed to decode EVENT envelope",
      [&](size_t i, od::value v, bool&) -> base::Result<void> {
        // With two elements, ["EVENT",{...}], the event is at index 1 and an id left from an
        // earlier read is cleared. With three, index 1 is the subscription id and index 2 the
        // event.
        if (count == 2) {
          SubscriptionID.reset();
          return readEvent(v);
        }
        if (i == 1) return setString(v, SubscriptionID.emplace());
        return readEvent(v);
      },
      &count);
}

base::Result<std::string> EventEnvelope::MarshalJSON() const {
  return marshal(eventSize(Event), [&](base::JSONWriter& w) {
    w.Raw("[\"EVENT\",");
    if (SubscriptionID) {
      w.String(*SubscriptionID);
      w.RawByte(',');
    }
    Event.AppendJSON(w);
    w.RawByte(']');
  });
}

std::string EventEnvelope::String() const { return Event.String(); }

// REQ

base::Result<void> ReqEnvelope::FromJSON(std::string_view message) {
  // Filters are appended below, so those of an earlier read have to go first.
  Filters.clear();
  return readElements(message, Count::AtLeast, 3, 0, "failed to decode REQ envelope: missing filters",
                      [&](size_t i, od::value v, bool&) -> base::Result<void> {
                        if (i == 1) return setString(v, SubscriptionID);
                        // The filter is added before it is read, so one that fails is still the
                        // last entry of Filters.
                        auto r = jsonread::ReadFilter(v, Filters.emplace_back());
                        if (!r) return base::Fail(onFilter(r.error(), i - 2));
                        return {};
                      });
}

base::Result<std::string> ReqEnvelope::MarshalJSON() const {
  return marshal(64 + 256 * Filters.size(), [&](base::JSONWriter& w) {
    w.Raw("[\"REQ\",");
    w.String(SubscriptionID);
    for (const auto& f : Filters) {
      w.RawByte(',');
      f.AppendJSON(w);
    }
    w.RawByte(']');
  });
}

std::string ReqEnvelope::String() const { return Filters.String(); }

// COUNT

namespace {

// A member stays absent when the object lacks it or gives it as null, which lets the caller tell a
// missing count from a count of 0.
struct CountResult {
  std::optional<int64_t> count;
  std::optional<std::string> hll;
};

// A count result is read leniently: other members are ignored, and any
// failure just means the element is not a count result.
std::optional<CountResult> readCountResult(std::string_view raw) {
  // A second lease, since the message's own document is still being walked by readElements while
  // this runs.
  jsonread::Lease lease;
  od::document doc;
  if (lease.Iterate(raw).get(doc)) return std::nullopt;
  od::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  CountResult res;
  for (auto fld : obj) {
    od::field f;
    if (std::move(fld).get(f)) return std::nullopt;
    std::string_view key;
    if (f.unescaped_key().get(key)) return std::nullopt;
    std::string k(key);
    od::value v = f.value();
    bool isNull;
    if (v.is_null().get(isNull)) return std::nullopt;
    if (isNull) continue;
    if (k == "count") {
      int64_t n;
      // A count that is no 64-bit integer, such as "5" in quotes, makes the whole element no count
      // result; CountEnvelope then tries it as a filter.
      if (v.get_int64().get(n)) return std::nullopt;
      res.count = n;
    } else if (k == "hll") {
      std::string_view s;
      if (v.get_string().get(s)) return std::nullopt;
      res.hll.emplace(s);
    } else if (jsonread::Skip(v)) {
      // Skip returns an error code, so a true value there means failure.
      return std::nullopt;
    }
  }
  if (!jsonread::AtEnd(doc)) return std::nullopt;
  return res;
}

}  // namespace

base::Result<void> CountEnvelope::FromJSON(std::string_view message) {
  return readElements(
      message, Count::AtLeast, 3, 0, "failed to decode COUNT envelope: missing filters",
      [&](size_t i, od::value v, bool& stop) -> base::Result<void> {
        if (i == 1) return setString(v, SubscriptionID);
        if (i == 2) {
          std::string_view raw;
          // The element's text is taken out because it may be read twice: first as a count result,
          // then as a filter.
          if (auto e = jsonread::RawText(v).get(raw)) return base::Fail(Err(e));
          // A filter such as {"kinds":[1]} is also a readable object, so it is the presence of
          // count that decides between the two forms.
          if (auto res = readCountResult(raw); res && res->count) {
            Count = res->count;
            stop = true;
            // 512 hex digits make the 256 bytes of an hll. Another length is ignored and the count
            // kept, while 512 characters that are not hex fail the message.
            if (res->hll && res->hll->size() == 512) {
              auto bytes = base::HexDecode(*res->hll);
              if (!bytes) {
                return base::FailWrap("invalid \"hll\" value in COUNT message",
                                      base::Error("invalid hex in \"hll\""));
              }
              HyperLogLog = std::move(*bytes);
            }
            return {};
          }
          auto r = Filter.UnmarshalJSON(raw);
          if (!r) return base::Fail(onFilter(r.error(), 0));
          return {};
        }
        // Further elements are read into the same Filter, as the envelope has room for one.
        auto r = jsonread::ReadFilter(v, Filter);
        if (!r) return base::Fail(onFilter(r.error(), i - 2));
        return {};
      });
}

base::Result<std::string> CountEnvelope::MarshalJSON() const {
  return marshal(600, [&](base::JSONWriter& w) {
    w.Raw("[\"COUNT\",");
    w.String(SubscriptionID);
    w.RawByte(',');
    if (Count) {
      w.Raw("{\"count\":");
      w.Int(*Count);
      if (HyperLogLog) {
        if (HyperLogLog->size() != 256) {
          w.SetError(base::Error("hll must be 256 bytes, not " + std::to_string(HyperLogLog->size())));
        } else {
          char digits[512];
          base::HexEncodeTo(*HyperLogLog, digits);
          w.Raw(",\"hll\":\"");
          w.Raw(std::string_view(digits, sizeof digits));
          w.RawByte('"');
        }
      }
      w.RawByte('}');
    } else {
      Filter.AppendJSON(w);
    }
    w.RawByte(']');
  });
}

std::string CountEnvelope::String() const {
  auto r = MarshalJSON();
  // A failed marshal, such as an hll of 10 bytes, gives empty text here; MarshalJSON is the one
  // that tells why.
  return r ? std::move(*r) : std::string();
}

// NOTICE

base::Result<void> NoticeEnvelope::FromJSON(std::string_view message) {
  return readElements(message, Count::AtLeast, 2, 0, "failed to decode NOTICE envelope",
                      [&](size_t i, od::value v, bool& stop) -> base::Result<void> {
                        // Stops after the first element: ["NOTICE","a","b"] gives the message "a".
                        stop = true;
                        return setString(v, Message);
                      });
}

base::Result<std::string> NoticeEnvelope::MarshalJSON() const {
  return marshal(16 + Message.size(), [&](base::JSONWriter& w) {
    w.Raw("[\"NOTICE\",");
    w.String(Message);
    w.RawByte(']');
  });
}

std::string NoticeEnvelope::String() const { return text(16 + Message.size(), [&](base::JSONWriter& w) {
  w.Raw("[\"NOTICE\",");
  w.String(Message);
  w.RawByte(']');
}); }

// EOSE

base::Result<void> EOSEEnvelope::FromJSON(std::string_view message) {
  return readElements(message, Count::AtLeast, 2, 0, "failed to decode EOSE envelope",
                      [&](size_t, od::value v, bool& stop) -> base::Result<void> {
                        // The id is all that is kept; elements after it are accepted and skipped.
                        stop = true;
                        return setString(v, SubscriptionID);
                      });
}

base::Result<std::string> EOSEEnvelope::MarshalJSON() const { return String(); }

std::string EOSEEnvelope::String() const {
  return text(16 + SubscriptionID.size(), [&](base::JSONWriter& w) {
    w.Raw("[\"EOSE\",");
    w.String(SubscriptionID);
    w.RawByte(']');
  });
}

// CLOSE

base::Result<void> CloseEnvelope::FromJSON(std::string_view message) {
  // Both lengths are 2, so an extra element is refused here, unlike in EOSE.
  return readElements(message, Count::Exactly, 2, 2, "failed to decode CLOSE envelope",
                      [&](size_t, od::value v, bool&) { return setString(v, SubscriptionID); });
}

base::Result<std::string> CloseEnvelope::MarshalJSON() const { return String(); }

std::string CloseEnvelope::String() const {
  return text(16 + SubscriptionID.size(), [&](base::JSONWriter& w) {
    w.Raw("[\"CLOSE\",");
    w.String(SubscriptionID);
    w.RawByte(']');
  });
}

// CLOSED

base::Result<void> ClosedEnvelope::FromJSON(std::string_view message) {
  // With exactly three elements the index is 1 or 2, so whatever is not the id is the reason.
  return readElements(message, Count::Exactly, 3, 3, "failed to decode CLOSED envelope",
                      [&](size_t i, od::value v, bool&) { return setString(v, i == 1 ? SubscriptionID : Reason); });
}

base::Result<std::string> ClosedEnvelope::MarshalJSON() const { return String(); }

std::string ClosedEnvelope::String() const {
  return text(20 + SubscriptionID.size() + Reason.size(), [&](base::JSONWriter& w) {
    w.Raw("[\"CLOSED\",");
    w.String(SubscriptionID);
    w.RawByte(',');
    w.String(Reason);
    w.RawByte(']');
  });
}

// OK

base::Result<void> OKEnvelope::FromJSON(std::string_view message) {
  return readElements(message, Count::AtLeast, 4, 0, "failed to decode OK envelope: missing fields",
                      [&](size_t i, od::value v, bool& stop) -> base::Result<void> {
                        if (i == 1) return setString(v, EventID);
                        if (i == 2) {
                          std::string_view raw;
                          if (auto e = jsonread::RawText(v).get(raw)) return base::Fail(Err(e));
                          // Compares the text instead of reading a boolean: false, null, 1 or a
                          // quoted "true" all give false without an error.
                          OK = raw == "true";
                          return {};
                        }
                        // Index 3 is the reason; what follows it is skipped.
                        stop = true;
                        return setString(v, Reason);
                      });
}

base::Result<std::string> OKEnvelope::MarshalJSON() const { return String(); }

std::string OKEnvelope::String() const {
  return text(90 + Reason.size(), [&](base::JSONWriter& w) {
    w.Raw("[\"OK\",");
    w.String(EventID);
    w.RawByte(',');
    w.Bool(OK);
    w.RawByte(',');
    w.String(Reason);
    w.RawByte(']');
  });
}

// AUTH

base::Result<void> AuthEnvelope::FromJSON(std::string_view message) {
  return readElements(message, Count::AtLeast, 2, 0, "failed to decode Auth envelope: missing fields",
                      [&](size_t, od::value v, bool& stop) -> base::Result<void> {
                        stop = true;
                        od::json_type t;
                        if (auto e = v.type().get(t)) return base::Fail(Err(e));
                        // The element's type tells the two forms apart: an object is the client's
                        // event, anything else is read as the challenge string.
                        if (t == od::json_type::object) return jsonread::ReadEvent(v, Event);
                        return setString(v, Challenge.emplace());
                      });
}

base::Result<std::string> AuthEnvelope::MarshalJSON() const {
  return marshal(Challenge ? 16 + Challenge->size() : eventSize(Event), [&](base::JSONWriter& w) {
    w.Raw("[\"AUTH\",");
    if (Challenge) {
      w.String(*Challenge);
    } else {
      Event.AppendJSON(w);
    }
    w.RawByte(']');
  });
}

std::string AuthEnvelope::String() const {
  auto r = MarshalJSON();
  return r ? std::move(*r) : std::string();
}

// Parsing

const base::Error& ErrUnknownLabel() {
  // Built on the first call and shared by later ones; the language makes that first initialization
  // thread-safe.
  static const base::Error err("unknown envelope label");
  return err;
}

namespace {

// Calls make with the type of the envelope the message's label names, chosen
// by the label's length and bytes before anything is allocated.
template <typename Make>
auto byLabel(std::string_view message, Make&& make) -> decltype(make(std::type_identity<OKEnvelope>())) {
  // The first quoted text is taken wherever it stands, so {"OK":1} also picks OKEnvelope;
  // readElements then refuses it because it is no array. The label is compared undecoded, so one
  // written with escapes is unknown.
  size_t open = message.find('"');
  if (open == std::string_view::npos) return base::Fail("malformed json");
  size_t close = message.find('"', open + 1);
  if (close == std::string_view::npos) return base::Fail("malformed json");
  std::string_view label = message.substr(open + 1, close - open - 1);

  switch (label.size()) {
    case 2:
      if (label == "OK") return make(std::type_identity<OKEnvelope>());
      break;
    case 3:
      if (label == "REQ") return make(std::type_identity<ReqEnvelope>());
      break;
    case 4:
      if (label == "AUTH") return make(std::type_identity<AuthEnvelope>());
      if (label == "EOSE") return make(std::type_identity<EOSEEnvelope>());
      break;
    case 5:
      if (label == "EVENT") return make(std::type_identity<EventEnvelope>());
      if (label == "CLOSE") return make(std::type_identity<CloseEnvelope>());
      if (label == "COUNT") return make(std::type_identity<CountEnvelope>());
      break;
    case 6:
      if (label == "CLOSED") return make(std::type_identity<ClosedEnvelope>());
      if (label == "NOTICE") return make(std::type_identity<NoticeEnvelope>());
      break;
  }
  // Reached by a length not listed above and by a listed length whose labels do not match.
  return base::Fail(ErrUnknownLabel());
}

}  // namespace

base::Result<AnyEnvelope> ParseEnvelope(std::string_view message) {
  return byLabel(message, [&]<typename T>(std::type_identity<T>) -> base::Result<AnyEnvelope> {
    // One object returned on every path, so it is built in place, never moved.
    base::Result<AnyEnvelope> env(tl::in_place, std::in_place_type<T>);
    // On failure the partly filled envelope is replaced by the error, so the caller never sees it.
    // The error lives in r, apart from env, and survives that.
    if (auto r = std::get<T>(*env).FromJSON(message); !r) env = base::Fail(r.error());
    return env;
  });
}

base::Result<std::unique_ptr<Envelope>> ParseMessage(std::string_view message) {
  return byLabel(message, [&]<typename T>(std::type_identity<T>) -> base::Result<std::unique_ptr<Envelope>> {
    auto env = std::make_unique<T>();
    // On failure env goes out of scope and frees the envelope.
    if (auto r = env->FromJSON(message); !r) return base::Fail(r.error());
    return std::unique_ptr<Envelope>(std::move(env));
  });
}

// Raw-text extractors

namespace {

constexpr size_t npos = std::string_view::npos;

// The text between the next two double quotes at or after from.
std::string_view quotedAfter(std::string_view s, size_t from) {
  size_t open = s.find('"', from);
  if (open == npos) return {};
  // A backslash does not protect a quote here: the raw text "a\"b" ends after the backslash.
  size_t close = s.find('"', open + 1);
  if (close == npos) return {};
  return s.substr(open + 1, close - open - 1);
}

// The 64 characters after the quote that opens the value of key.
std::string_view hex64After(std::string_view s, std::string_view key) {
  size_t k = s.find(key);
  if (k == npos) return {};
  size_t open = s.find('"', k + key.size());
  // open is a valid index, so open + 1 is at most the size and the subtraction cannot wrap. The 64
  // characters are not checked to be hex.
  if (open == npos || s.size() - (open + 1) < 64) return {};
  return s.substr(open + 1, 64);
}

// Signed decimal text, clamped to the 64-bit range; nullopt when it is no number.
std::optional<int64_t> parseDecimal(std::string_view s, bool clamp) {
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return std::nullopt;
  // The magnitude of INT64_MIN is one more than INT64_MAX, hence the larger limit for negative
  // numbers and the unsigned arithmetic.
  uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  uint64_t v = 0;
  bool over = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    // After an overflow the loop goes on, so that a later character that is no digit still gives
    // nullopt instead of a clamped value.
    if (!over) {
      unsigned d = unsigned(c - '0');
      // Tests v * 10 + d > limit without computing it. With the positive limit and v =
      // 922337203685477580, the digit 7 still fits, while 8 lowers the quotient to
      // 922337203685477579 and counts as over.
      if (v > (limit - d) / 10) {
        over = true;
      } else {
        v = v * 10 + d;
      }
    }
  }
  if (over) {
    if (!clamp) return std::nullopt;
    return neg ? INT64_MIN : INT64_MAX;
  }
  // 2^63 has no positive int64_t form to negate, so it is mapped to INT64_MIN directly.
  if (neg) return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  return int64_t(v);
}

}  // namespace

std::string_view extractSubID(std::string_view message) {
  size_t label = message.find("\"EVENT\"");
  if (label == npos) return {};
  // 7 is the length of the quoted label. The message must have the form with a subscription id;
  // without one, the next quoted text is a key of the event.
  return quotedAfter(message, label + 7);
}

int64_t subIdToSerial(std::string_view subID) {
  size_t colon = subID.find(':');
  if (colon == npos) return -1;
  // "12:abc" gives 12, and ":abc" gives 0 because the text before the colon is empty.
  return parseDecimal(subID.substr(0, colon), true).value_or(0);
}

std::string_view afterSubID(std::string_view message, std::string_view subID) {
  // The prefix is 10 characters, so the id "sub" gives start 13, at the id's closing quote. The
  // position is computed, not searched for, so the message must have no spaces there.
  constexpr size_t labelAndQuotes = std::string_view(R"(["EVENT",")").size();
  size_t start = labelAndQuotes + subID.size();
  // substr throws when the start lies past the end, so a short message is caught first.
  return start <= message.size() ? message.substr(start) : std::string_view();
}

std::string_view extractEventID(std::string_view messageAfterSubID) {
  // Searching after the subscription id matters when that id is itself "id": in the whole message
  // it would match first.
  return hex64After(messageAfterSubID, "\"id\"");
}

std::string_view extractEventPubKey(std::string_view message) { return hex64After(message, "\"pubkey\""); }

std::string_view extractDTag(std::string_view message) {
  size_t tag = message.find("[\"d\"");
  if (tag == npos) return {};
  // 4 is the length of the pattern, so the search for the value starts right after the tag's name.
  return quotedAfter(message, tag + 4);
}

int64_t extractTimestamp(std::string_view message) {
  size_t key = message.find("\"created_at\"");
  if (key == npos) return 0;
  // 12 is the length of the quoted key.
  size_t digit = message.find_first_of("0123456789", key + 12);
  if (digit == npos) return 0;
  size_t end = message.find_first_of(",} ", digit);
  // The number must be followed by a comma, a brace or a space; one cut off by the end of the text
  // counts as missing.
  if (end == npos) return 0;
  // Without clamping, a number too large for 64 bits gives 0, as does "1.5" because of its dot.
  return parseDecimal(message.substr(digit, end - digit), false).value_or(0);
}

}  // namespace nostr
