#include "support/memory_relay.hpp"

#include <algorithm>

#include "nostr/wire/envelopes.hpp"
#include "base/json_writer.hpp"
#include "support/relay_fixtures.hpp"

namespace asio = boost::asio;

namespace qvtest {

namespace {

std::string okMessage(const std::string& id, bool ok, const std::string& reason) {
  return "[\"OK\"," + base::JSONString(id) + "," + (ok ? "true" : "false") + "," + base::JSONString(reason) + "]";
}

std::string dTag(const nostr::Event& ev) {
  for (const auto& t : ev.Tags)
    if (t.size() >= 2 && t[0] == "d") return t[1];
  return {};
}

bool addressable(const nostr::Event& ev) { return ev.Kind >= 30000 && ev.Kind < 40000; }

// At most one event is kept per kind, author and d tag. An event with an equal timestamp replaces
// the stored one; an older one is dropped, though the sender still gets OK true.
void store(MemoryStore& s, const nostr::Event& ev) {
  if (addressable(ev)) {
    for (auto& old : s.events) {
      if (addressable(old) && old.Kind == ev.Kind && old.PubKey == ev.PubKey && dTag(old) == dTag(ev)) {
        if (old.CreatedAt <= ev.CreatedAt) old = ev;
        return;
      }
    }
  }
  s.events.push_back(ev);
}

std::vector<const nostr::Event*> matching(const MemoryStore& s, const nostr::Filters& filters) {
  std::vector<const nostr::Event*> out;
  // Sorting and cutting happen per filter, and the results are then joined without duplicates. If
  // the first filter has limit 1 and hits at times 50 and 40, and the second hits at 60 and 50,
  // the answer is 50, 60.
  for (const auto& f : filters) {
    std::vector<const nostr::Event*> hits;
    for (const auto& ev : s.events)
      if (f.Matches(ev)) hits.push_back(&ev);
    std::stable_sort(hits.begin(), hits.end(),
                     [](const nostr::Event* a, const nostr::Event* b) { return a->CreatedAt > b->CreatedAt; });
    if (f.Limit > 0 && hits.size() > static_cast<size_t>(f.Limit)) hits.resize(static_cast<size_t>(f.Limit));
    for (const auto* ev : hits)
      if (std::find(out.begin(), out.end(), ev) == out.end()) out.push_back(ev);
  }
  return out;
}

bool validAuth(const MemoryStore& s, const nostr::Event& ev) {
  // A signature check that ends in an error counts as a bad signature.
  if (ev.Kind != nostr::KindClientAuthentication || !ev.CheckSignature().value_or(false)) return false;
  nostr::Tags want;
  want.push_back(nostr::Tag{"relay", s.url});
  want.push_back(nostr::Tag{"challenge", s.challenge});
  // The whole tag list is compared, so an extra tag or a different order is refused.
  return ev.Tags == want;
}

}  // namespace

TestRelay::Script MemoryScript(std::shared_ptr<MemoryStore> s) {
  return [s](RelayPeer peer) -> asio::awaitable<void> {
    s->peers.push_back(peer);
    bool authed = false;
    if (!s->challenge.empty()) {
      bool sent = co_await peer.send("[\"AUTH\"," + base::JSONString(s->challenge) + "]");
      if (!sent) co_return;
    }
    while (true) {
      auto m = co_await peer.recv(std::chrono::hours(1));
      if (!m) break;
      auto parsed = nostr::ParseMessage(*m);
      if (!parsed) continue;
      std::string_view label = (*parsed)->Label();
      std::string reply;
      if (label == "REQ") {
        auto& req = static_cast<nostr::ReqEnvelope&>(**parsed);
        s->reqs++;
        if (s->guardReads && !authed) {
          reply = "[\"CLOSED\"," + base::JSONString(req.SubscriptionID) + ",\"auth-required: sign in first\"]";
        } else if (s->reqs == s->failReq) {
          reply = "[\"CLOSED\"," + base::JSONString(req.SubscriptionID) + "," + base::JSONString(s->failReason) + "]";
        } else {
          for (const auto& ev : s->alwaysSent) {
            bool sent = co_await peer.send(EventMessage(req.SubscriptionID, ev));
            if (!sent) co_return;
          }
          auto hits = matching(*s, req.Filters);
          if (s->cap > 0 && hits.size() > s->cap) hits.resize(s->cap);
          for (const auto* ev : hits) {
            bool sent = co_await peer.send(EventMessage(req.SubscriptionID, *ev));
            if (!sent) co_return;
          }
          reply = "[\"EOSE\"," + base::JSONString(req.SubscriptionID) + "]";
        }
      } else if (label == "EVENT") {
        auto& e = static_cast<nostr::EventEnvelope&>(**parsed);
        if (s->guardWrites && !authed) {
          reply = okMessage(e.Event.ID, false, "auth-required: sign in first");
        } else {
          store(*s, e.Event);
          reply = okMessage(e.Event.ID, true, "");
        }
      } else if (label == "AUTH") {
        auto& a = static_cast<nostr::AuthEnvelope&>(**parsed);
        s->auths++;
        s->authEvents.push_back(a.Event);
        bool ok = !s->refuseAuth && validAuth(*s, a.Event);
        authed = authed || ok;
        reply = okMessage(a.Event.ID, ok, ok ? "" : "restricted: not welcome");
      }
      if (!reply.empty()) {
        bool sent = co_await peer.send(std::move(reply));
        if (!sent) co_return;
      }
    }
  };
}

}  // namespace qvtest
