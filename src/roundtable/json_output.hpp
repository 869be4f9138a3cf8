#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "nostr/event/event.hpp"
#include "roundtable/pool.hpp"
#include "roundtable/records.hpp"

namespace quorvell {

// The machine-readable form of the commands' results: compact JSON, keys in
// the fixed order below, every text escaped so that any content (control
// characters, invalid UTF-8) still makes valid JSON. Each document ends with
// a newline. Every naddr carries `relay` as its only hint (none when ""),
// like the naddrs the commands print; "root" and "parent" are event
// addresses ("30023:<hex>:<d>") as the event's own a tags give them, null
// when it has none, and "address" is the post's own, so a parent can be
// found among the posts by it. Times are Unix seconds ("created_at") and
// RFC 3339 in UTC ("created_at_rfc3339").
//
// A post: role, naddr, address, id, d_tag, title, author_npub,
// author_pubkey, created_at, created_at_rfc3339, root, parent, content.

// A post just published: the post's keys, without content, with "kind"
// after "d_tag". The id is the one the event gets when it is signed.
std::string NewPostJSON(const nostr::Event& ev, std::string_view relay);
// The same, published to several relays: the naddr given (its hints are
// the relays that accepted), then "relays", each configured relay's outcome
// in configured order: {"url", "ok": true} or {"url", "ok": false, "error"}.
std::string NewPostJSON(const nostr::Event& ev, std::string_view naddr, std::span<const RelayOutcome> relays);

// The session list, an array in the order given: naddr, address, id, d_tag,
// title, author_npub, author_pubkey, created_at, created_at_rfc3339.
std::string SessionListJSON(std::span<const Session> sessions);

// The thread as a tree: the anchor's post with "replies", an array of the
// same for the posts shown under it. Handed to sink in pieces of about
// 64 KB, so a long thread is never held whole; any depth is written
// without recursion. Nothing for nullptr.
void WriteThreadJSON(const Thread* root, std::string_view relay, const std::function<void(std::string_view)>& sink);
// The same with each post's naddr as naddrOf makes it ("" writes null).
void WriteThreadJSON(const Thread* root, const std::function<std::string(const Post&)>& naddrOf,
                     const std::function<void(std::string_view)>& sink);
std::string ThreadJSON(const Thread* root, std::string_view relay);

// One post of a watched session, on one line: the post's keys, no "replies".
std::string WatchEventJSON(const nostr::Event& ev, std::string_view relay);

// The role an event has by its markers: a reply marker makes a reply, a
// root marker alone a topic, neither an anchor.
Role RoleOf(const nostr::Event& ev);

}  // namespace quorvell
