#pragma once

#include <span>
#include <vector>

#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "roundtable/records.hpp"

namespace quorvell {

// Builds the tree of one session from its flat set of events. The first event
// without root or reply marker is the anchor (later ones are dropped); topics
// (root marker only) go under it, oldest first; replies (both markers) follow,
// oldest first, each under the node of its parent reference if that was
// placed before it, else under the anchor. An event with a reply marker but no
// root marker is dropped. Events with equal created_at keep their list order.
// A reply that names itself as parent goes under the anchor, so the tree never
// holds a cycle.
base::Result<Thread> AssembleThread(std::span<const nostr::Event* const> events);
base::Result<Thread> AssembleThread(std::span<const nostr::Event> events);
// The same tree from events the caller gives up: each post takes what it
// shows from its event instead of copying it, and that event is left empty
// (events not placed are not touched).
base::Result<Thread> AssembleThread(std::vector<nostr::Event>&& events);

// The post of one event in the given role.
Post eventToPost(const nostr::Event& ev, Role role);

}  // namespace quorvell
