#include "roundtable/thread.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "nostr/nip19/nip19.hpp"
#include "roundtable/naddr.hpp"
#include "roundtable/tags.hpp"

namespace quorvell {
namespace {

// Ev is const nostr::Event when the caller keeps its events, nostr::Event
// when it hands them over and posts may take their content.
template <class Ev>
struct Classified {
  Ev* ev;
  ATagRefs refs;
};

// npub encodings of the authors seen so far; a session has few authors.
class AuthorCache {
 public:
  const std::string& npub(const std::string& pubkey) {
    auto [it, inserted] = cache_.try_emplace(pubkey);
    if (inserted) {
      auto npub = nostr::nip19::EncodePublicKey(pubkey);
      it->second = npub ? std::move(*npub) : pubkey;
    }
    return it->second;
  }

 private:
  std::unordered_map<std::string, std::string> cache_;
};

// Copied from an event the caller keeps, taken from one it hands over.
template <class Ev>
std::string copyOrTake(std::conditional_t<std::is_const_v<Ev>, const std::string, std::string>& s) {
  if constexpr (std::is_const_v<Ev>)
    return s;
  else
    return std::move(s);
}

// The value of the first tag named name that has one, "" when none (as
// ExtractDTag and ExtractTitle read it).
template <class Ev>
std::string tagValue(Ev& ev, std::string_view name) {
  for (auto& tag : ev.Tags) {
    if (tag.size() >= 2 && tag[0] == name) return copyOrTake<Ev>(tag[1]);
  }
  return "";
}

// The values of the last a tags marked root and reply, as
// ExtractATagsByMarker reads them, where they stand in the event.
template <class Ev>
struct RefTags {
  using Value = std::conditional_t<std::is_const_v<Ev>, const std::string, std::string>;
  Value* root = nullptr;
  Value* reply = nullptr;

  explicit RefTags(Ev& ev) {
    for (auto& tag : ev.Tags) {
      if (tag.size() < 4 || tag[0] != "a") continue;
      if (tag[3] == "root") {
        root = &tag[1];
      } else if (tag[3] == "reply") {
        reply = &tag[1];
      }
    }
  }
  bool hasRoot() const { return root && !root->empty(); }
  bool hasReply() const { return reply && !reply->empty(); }
  // Only for an event that is placed: one handed over gives its values up.
  ATagRefs take() const {
    ATagRefs refs;
    if (root) refs.Root = copyOrTake<Ev>(*root);
    if (reply) refs.Reply = copyOrTake<Ev>(*reply);
    return refs;
  }
};

// An event handed over is left holding nothing once its post is made, so
// that the events and the posts are never both held whole.
template <class Ev>
Post makePost(Ev& ev, Role role, ATagRefs refs, const std::string& author) {
  Post p;
  p.DTag = tagValue(ev, "d");
  p.Title = tagValue(ev, "title");
  p.Author = author;
  p.CreatedAt = ZonedTime::Local(ev.CreatedAt);
  p.Content = copyOrTake<Ev>(ev.Content);
  p.Role = role;
  p.ParentRef = std::move(refs.Reply);
  p.RootRef = std::move(refs.Root);
  auto naddr = nostr::nip19::EncodeEntity(ev.PubKey, kRoundtableKind, p.DTag, {});
  if (naddr) p.Naddr = std::move(*naddr);
  p.PubKey = copyOrTake<Ev>(ev.PubKey);
  p.ID = copyOrTake<Ev>(ev.ID);
  if constexpr (!std::is_const_v<Ev>) {
    ev.Tags = nostr::Tags();
    std::string().swap(ev.Sig);
  }
  return p;
}

template <class Ev>
void sortByCreatedAt(std::vector<Classified<Ev>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Classified<Ev>& a, const Classified<Ev>& b) {
    return a.ev->CreatedAt < b.ev->CreatedAt;
  });
}

// Within each run of replies with the same created_at, moves every reply
// after the replies of that run whose address it names as parent, keeping
// list order otherwise. Their order is free, and an agent can answer a post
// within the second it appeared: in list order the answer would find no
// parent yet and land under the anchor. Replies that name each other in a
// circle keep their list order.
template <class Ev>
void parentsFirstWithinSeconds(std::vector<Classified<Ev>>& replies) {
  for (size_t begin = 0; begin < replies.size();) {
    size_t end = begin + 1;
    while (end < replies.size() && replies[end].ev->CreatedAt == replies[begin].ev->CreatedAt) ++end;
    const size_t n = end - begin;
    if (n > 1) {
      std::unordered_map<std::string, std::vector<size_t>> byAddress;
      for (size_t j = 0; j < n; ++j)
        byAddress[EventAddress(replies[begin + j].ev->PubKey, ExtractDTag(*replies[begin + j].ev))].push_back(j);
      std::vector<std::vector<size_t>> answers(n);
      std::vector<size_t> waitingFor(n, 0);
      for (size_t j = 0; j < n; ++j) {
        auto it = byAddress.find(replies[begin + j].refs.Reply);
        if (it == byAddress.end()) continue;
        for (size_t parent : it->second) {
          if (parent == j) continue;
          answers[parent].push_back(j);
          ++waitingFor[j];
        }
      }
      // Kahn's order, the earliest ready reply in list order first.
      std::vector<size_t> ready, order;
      order.reserve(n);
      for (size_t j = n; j-- > 0;)
        if (waitingFor[j] == 0) ready.push_back(j);
      auto later = [](size_t a, size_t b) { return a > b; };
      std::make_heap(ready.begin(), ready.end(), later);
      std::vector<bool> taken(n, false);
      while (!ready.empty()) {
        std::pop_heap(ready.begin(), ready.end(), later);
        size_t j = ready.back();
        ready.pop_back();
        order.push_back(j);
        taken[j] = true;
        for (size_t a : answers[j]) {
          if (--waitingFor[a] == 0) {
            ready.push_back(a);
            std::push_heap(ready.begin(), ready.end(), later);
          }
        }
      }
      for (size_t j = 0; j < n; ++j)
        if (!taken[j]) order.push_back(j);
      std::vector<Classified<Ev>> run;
      run.reserve(n);
      for (size_t j : order) run.push_back(std::move(replies[begin + j]));
      std::move(run.begin(), run.end(), replies.begin() + static_cast<std::ptrdiff_t>(begin));
    }
    begin = end;
  }
}

// Event addresses of the placed posts, mapped to their node, without building
// the address strings: a post's address is compared piece by piece against
// the parent reference, which is one string. Open addressing, no allocation
// beyond the slot array.
class AddressIndex {
 public:
  explicit AddressIndex(size_t capacity) {
    size_t n = 16;
    while (n < 2 * capacity) n *= 2;
    slots_.resize(n);
  }

  // Whether address is the address of (pubkey, dtag).
  static bool matches(std::string_view address, std::string_view pubkey, std::string_view dtag) {
    return equal(Pieces{address, {}, {}, true}, Pieces{kEventAddressHead, pubkey, dtag, false});
  }

  // Maps the address of (pubkey, dtag) to node, replacing an earlier entry.
  void put(std::string_view pubkey, std::string_view dtag, size_t node) {
    Pieces key{kEventAddressHead, pubkey, dtag, false};
    uint64_t h = hash(key);
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      Slot& s = slots_[i];
      if (s.node == 0) {
        s = Slot{h, key, node + 1};
        return;
      }
      if (s.hash == h && equal(s.key, key)) {
        s.node = node + 1;
        return;
      }
    }
  }

  // The node whose address is exactly `address`, if any.
  std::optional<size_t> find(std::string_view address) const {
    Pieces key{address, {}, {}, true};
    uint64_t h = hash(key);
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& s = slots_[i];
      if (s.node == 0) return std::nullopt;
      if (s.hash == h && equal(s.key, key)) return s.node - 1;
    }
  }

 private:
  // An address as "<head><pubkey>:<dtag>", or a whole address in head alone.
  struct Pieces {
    std::string_view head, pubkey, dtag;
    bool isWhole;
    bool whole() const { return isWhole; }
    size_t size() const { return whole() ? head.size() : head.size() + pubkey.size() + 1 + dtag.size(); }
    // Byte i of the joined address.
    char at(size_t i) const {
      if (whole() || i < head.size()) return head[i];
      i -= head.size();
      if (i < pubkey.size()) return pubkey[i];
      if (i == pubkey.size()) return ':';
      return dtag[i - pubkey.size() - 1];
    }
  };

  struct Slot {
    uint64_t hash = 0;
    Pieces key;
    size_t node = 0;  // node + 1; 0 is an empty slot
  };

  // Addresses of one session share long prefixes and differ at the end, so
  // the hash reads the length and the last 24 bytes.
  static uint64_t hash(const Pieces& p) {
    size_t n = p.size();
    unsigned char tail[24] = {};
    size_t k = std::min<size_t>(n, sizeof tail);
    // The tail usually lies within the last piece.
    std::string_view last = p.whole() ? p.head : p.dtag;
    if (last.size() >= k) {
      std::memcpy(tail, last.data() + last.size() - k, k);
    } else {
      for (size_t i = 0; i < k; ++i) tail[i] = static_cast<unsigned char>(p.at(n - k + i));
    }
    uint64_t w[3];
    std::memcpy(w, tail, sizeof tail);
    uint64_t h = n * 0x9e3779b97f4a7c15ULL;
    for (uint64_t x : w) h = (h ^ x) * 0xff51afd7ed558ccdULL + (h >> 29);
    // A multiply only carries upwards; fold the high bits into the low ones
    // that pick the slot.
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
  }

  static bool equal(const Pieces& a, const Pieces& b) {
    size_t n = a.size();
    if (n != b.size()) return false;
    if (a.whole() && b.whole()) return a.head == b.head;
    const Pieces& joined = a.whole() ? b : a;
    const Pieces& other = a.whole() ? a : b;
    if (!other.whole()) {
      if (a.pubkey.size() == b.pubkey.size()) return a.head == b.head && a.pubkey == b.pubkey && a.dtag == b.dtag;
      // Keys that hold a colon can join to the same address from other pieces.
      for (size_t i = 0; i < n; ++i) {
        if (a.at(i) != b.at(i)) return false;
      }
      return true;
    }
    std::string_view whole = other.head;
    size_t pk = joined.head.size();
    return whole.substr(0, pk) == joined.head && whole.substr(pk, joined.pubkey.size()) == joined.pubkey &&
           whole[pk + joined.pubkey.size()] == ':' && whole.substr(pk + joined.pubkey.size() + 1) == joined.dtag;
  }

  std::vector<Slot> slots_;
};

template <class Ev>
base::Result<Thread> assemble(std::span<Ev* const> events) {
  if (events.empty()) return base::Fail("no events to assemble");

  Ev* anchor = nullptr;
  std::vector<Classified<Ev>> topics, replies;
  for (Ev* ev : events) {
    RefTags<Ev> refs(*ev);
    if (!refs.hasRoot() && !refs.hasReply()) {
      if (anchor == nullptr) anchor = ev;
    } else if (!refs.hasReply()) {
      topics.push_back({ev, refs.take()});
    } else if (refs.hasRoot()) {
      replies.push_back({ev, refs.take()});
    }
  }
  if (anchor == nullptr) return base::Fail("no session anchor found (event with no a-tag markers)");
  sortByCreatedAt(topics);
  sortByCreatedAt(replies);
  parentsFirstWithinSeconds(replies);

  // First decide where every node goes, by position in a flat list (0 is the
  // anchor, then topics and replies in processing order); the nested tree is
  // built afterwards, with each Children list reserved to its final size so
  // that no node moves while pointers to it are held.
  const size_t total = 1 + topics.size() + replies.size();
  std::vector<Post> posts;
  posts.reserve(total);
  std::vector<size_t> parent(total, 0);
  std::vector<size_t> childCount(total, 0);
  AddressIndex index(total);
  AuthorCache authors;

  auto place = [&](Classified<Ev>& c, Role role) {
    posts.push_back(makePost(*c.ev, role, std::move(c.refs), authors.npub(c.ev->PubKey)));
    return posts.size() - 1;
  };
  auto enter = [&](size_t node) { index.put(posts[node].PubKey, posts[node].DTag, node); };

  Classified<Ev> anchorEntry{anchor, {}};
  enter(place(anchorEntry, Role::Anchor));
  for (auto& t : topics) {
    size_t node = place(t, Role::Topic);
    ++childCount[0];
    enter(node);
  }
  for (auto& r : replies) {
    size_t node = place(r, Role::Reply);
    const Post& post = posts[node];
    size_t to = 0;
    if (!AddressIndex::matches(post.ParentRef, post.PubKey, post.DTag)) {
      if (auto found = index.find(post.ParentRef)) to = *found;
    }
    enter(node);
    parent[node] = to;
    ++childCount[to];
  }

  Thread tree(std::move(posts[0]));
  std::vector<Thread*> nodes(total, nullptr);
  nodes[0] = &tree;
  tree.Children.reserve(childCount[0]);
  for (size_t i = 1; i < total; ++i) {
    Thread& added = nodes[parent[i]]->Children.emplace_back(std::move(posts[i]));
    added.Children.reserve(childCount[i]);
    nodes[i] = &added;
  }
  return tree;
}

}  // namespace

Post eventToPost(const nostr::Event& ev, Role role) {
  auto npub = nostr::nip19::EncodePublicKey(ev.PubKey);
  return makePost(ev, role, ExtractATagsByMarker(ev), npub ? *npub : ev.PubKey);
}

base::Result<Thread> AssembleThread(std::span<const nostr::Event* const> events) { return assemble(events); }

base::Result<Thread> AssembleThread(std::vector<nostr::Event>&& events) {
  // Each event is placed at most once, so each content moves at most once.
  std::vector<nostr::Event*> refs;
  refs.reserve(events.size());
  for (auto& ev : events) refs.push_back(&ev);
  return assemble(std::span<nostr::Event* const>(refs));
}

base::Result<Thread> AssembleThread(std::span<const nostr::Event> events) {
  std::vector<const nostr::Event*> refs;
  refs.reserve(events.size());
  for (const auto& ev : events) refs.push_back(&ev);
  return AssembleThread(std::span<const nostr::Event* const>(refs));
}

}  // namespace quorvell
