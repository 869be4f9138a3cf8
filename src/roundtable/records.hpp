#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event/kinds.hpp"
#include "roundtable/zoned_time.hpp"

namespace quorvell {

// The kind of every roundtable event, and the kind written into every event
// address and naddr made here, whatever kind an event itself carries.
inline constexpr int64_t kRoundtableKind = nostr::KindLongForm;
// The head of every event address made here: that kind and a colon.
inline constexpr std::string_view kEventAddressHead = "30023:";
static_assert(kRoundtableKind == 30023, "kEventAddressHead spells the kind");
// First part of every roundtable d tag.
inline constexpr std::string_view kDTagNamespace = "quorvell";
// The product hashtag: first t tag of every event, and how sessions are found.
inline constexpr std::string_view kProductHashtag = "mirrowen";
// Slug of every session anchor.
inline constexpr std::string_view kAnchorSlug = "opening-remarks";

// The place of a post in a thread.
enum class Role { Anchor, Topic, Reply };

// "anchor", "topic" or "reply".
std::string_view RoleName(Role r);

// One event as shown in a thread.
struct Post {
  std::string DTag;       // "" when the event has none
  std::string Title;      // first title tag, "" when none
  std::string Author;     // npub, or the hex key when it cannot be encoded
  std::string PubKey;     // as the event carries it
  ZonedTime CreatedAt;    // local zone
  std::string Content;
  quorvell::Role Role = Role::Reply;
  std::string ParentRef;  // last a tag marked "reply", "" when none
  std::string RootRef;    // last a tag marked "root", "" when none
  std::string Naddr;      // no relay hint; "" when encoding failed
  std::string ID;         // the event's id
};

// One node of a thread tree; each node owns its children. Trees are built
// once and then only read, so they are move-only; tearing one down does not
// recurse, however deep the chain of replies.
struct Thread {
  Post Root;
  std::vector<Thread> Children;

  Thread() = default;
  explicit Thread(Post root) : Root(std::move(root)) {}
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();
};

// One session as listed.
struct Session {
  std::string DTag;
  std::string Title;
  std::string Author;
  ZonedTime CreatedAt;
  std::string Content;
  std::string Naddr;  // with the configured relay as hint
  std::string PubKey;  // the anchor's, as the event carries it
  std::string ID;      // the anchor's event id
};

}  // namespace quorvell
