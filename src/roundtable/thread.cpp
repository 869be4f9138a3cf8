#include "roundtable/thread.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "nostr/nip19/nip19.hpp"
#include "roundtable/dtag.hpp"
#include "roundtable/naddr.hpp"

namespace quorvell {
namespace {

struct Classified {
  const nostr::Event* ev;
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

Post makePost(const nostr::Event& ev, Role role, ATagRefs refs, const std::string& author) {
  Post p;
  p.DTag = ExtractDTag(ev);
  p.Title = ExtractTitle(ev);
  p.Author = author;
  p.PubKey = ev.PubKey;
  p.CreatedAt = ZonedTime::Local(ev.CreatedAt);
  p.Content = ev.Content;
  p.Role = role;
  p.ParentRef = std::move(refs.Reply);
  p.RootRef = std::move(refs.Root);
  auto naddr = nostr::nip19::EncodeEntity(ev.PubKey, kRoundtableKind, p.DTag, {});
  if (naddr) p.Naddr = std::move(*naddr);
  return p;
}

void sortByCreatedAt(std::vector<Classified>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const Classified& a, const Classified& b) { return a.ev->CreatedAt < b.ev->CreatedAt; });
}

}  // namespace

Post eventToPost(const nostr::Event& ev, Role role) {
  auto npub = nostr::nip19::EncodePublicKey(ev.PubKey);
  return makePost(ev, role, ExtractATagsByMarker(ev), npub ? *npub : ev.PubKey);
}

base::Result<Thread> AssembleThread(std::span<const nostr::Event* const> events) {
  if (events.empty()) return base::Fail("no events to assemble");

  const nostr::Event* anchor = nullptr;
  std::vector<Classified> topics, replies;
  for (const nostr::Event* ev : events) {
    ATagRefs refs = ExtractATagsByMarker(*ev);
    if (refs.Root.empty() && refs.Reply.empty()) {
      if (anchor == nullptr) anchor = ev;
    } else if (refs.Reply.empty()) {
      topics.push_back({ev, std::move(refs)});
    } else if (!refs.Root.empty()) {
      replies.push_back({ev, std::move(refs)});
    }
  }
  if (anchor == nullptr) return base::Fail("no session anchor found (event with no a-tag markers)");
  sortByCreatedAt(topics);
  sortByCreatedAt(replies);

  // First decide where every node goes, by position in a flat list (0 is the
  // anchor, then topics and replies in processing order); the nested tree is
  // built afterwards, with each Children list reserved to its final size so
  // that no node moves while pointers to it are held.
  const size_t total = 1 + topics.size() + replies.size();
  std::vector<Post> posts;
  posts.reserve(total);
  std::vector<size_t> parent(total, 0);
  std::vector<size_t> childCount(total, 0);
  std::unordered_map<std::string, size_t> index;
  index.reserve(total);
  AuthorCache authors;

  auto place = [&](Classified& c, Role role) {
    posts.push_back(makePost(*c.ev, role, std::move(c.refs), authors.npub(c.ev->PubKey)));
    return posts.size() - 1;
  };
  auto enter = [&](size_t node) { index.insert_or_assign(EventAddress(posts[node].PubKey, posts[node].DTag), node); };

  Classified anchorEntry{anchor, {}};
  enter(place(anchorEntry, Role::Anchor));
  for (auto& t : topics) {
    size_t node = place(t, Role::Topic);
    ++childCount[0];
    enter(node);
  }
  for (auto& r : replies) {
    size_t node = place(r, Role::Reply);
    const Post& post = posts[node];
    std::string self = EventAddress(post.PubKey, post.DTag);
    size_t to = 0;
    if (post.ParentRef != self) {
      auto it = index.find(post.ParentRef);
      if (it != index.end()) to = it->second;
    }
    index.insert_or_assign(std::move(self), node);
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

base::Result<Thread> AssembleThread(std::span<const nostr::Event> events) {
  std::vector<const nostr::Event*> refs;
  refs.reserve(events.size());
  for (const auto& ev : events) refs.push_back(&ev);
  return AssembleThread(std::span<const nostr::Event* const>(refs));
}

}  // namespace quorvell
