#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/connect.hpp"
#include "roundtable/pool.hpp"

namespace quorvell::cli {

// What the publishing commands share: the connection, the address of the new
// post and its publication.

// The naddr of a new post at the author's d tag, with the first configured
// relay as its only hint. Encoded before anything is published, with each
// configured relay, so that a post too long to address is refused rather
// than published and then reported failed.
base::Result<std::string> NewPostNaddr(const Invocation& inv, std::string_view pubkeyHex, const nostr::Event& ev);

// Fails with "post already exists: <naddr>" when the author already has a
// post at the event's address: publishing would replace it (kind 30023 is
// replaced by author and d tag) and re-parent everything under it.
boost::asio::awaitable<base::Result<void>> RefuseExisting(Pool& pool, std::string pubkeyHex,
                                                          const nostr::Event& ev, std::string naddr);

// Where a publication ended up, read back from the relays that accepted it.
enum class Landed {
  Stored,    // the relay holds this very event at its address
  Replaced,  // another event of the same author holds the address
};

// Publishes the new post, then reads its address back once from the relays
// that accepted it. A failure is "publishing <what>: ..." or "reading back
// <what>: ...", and an address the relays turn out to hold nothing at is one
// of the latter.
boost::asio::awaitable<base::Result<Landed>> PublishAndReadBack(Pool& pool, const nostr::Event& ev,
                                                                std::string what);

// Reports a new post: as JSON when asked for, otherwise the line
// "<created>: <naddr>". With one relay configured the naddr is the one
// given; with several, its hints are the relays that accepted (at most
// three, in configured order) and the JSON adds each relay's outcome.
void ReportCreated(const Invocation& inv, const Pool& pool, const nostr::Event& ev, const std::string& naddr,
                   const std::string& created);

// WARN "published post was replaced by another post of this key" naddr=<naddr>.
void logReplaced(const std::string& naddr);

// The ending of start and topic: published and stored, the post is
// reported; replaced by a post published elsewhere in the meantime, the
// command fails with "post already exists: <naddr>" and warns that its post
// was replaced.
boost::asio::awaitable<base::Result<void>> PublishNewPost(Pool& pool, const Invocation& inv,
                                                          const nostr::Event& ev, std::string naddr,
                                                          std::string what, std::string created);

}  // namespace quorvell::cli
