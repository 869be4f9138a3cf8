#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/connect.hpp"
#include "roundtable/client.hpp"

namespace quorvell::cli {

// What the publishing commands share: the connection, the address of the new
// post and its publication.

// The naddr of a new post at the author's d tag, with the configured relay as
// its only hint. Encoded before anything is published, so that a post too
// long to address is refused rather than published and then reported failed.
base::Result<std::string> NewPostNaddr(const Invocation& inv, std::string_view pubkeyHex, const nostr::Event& ev);

// Fails with "post already exists: <naddr>" when the author already has a
// post at the event's address: publishing would replace it (kind 30023 is
// replaced by author and d tag) and re-parent everything under it.
boost::asio::awaitable<base::Result<void>> RefuseExisting(Client& client, std::string pubkeyHex,
                                                          const nostr::Event& ev, std::string naddr);

// Publishes the new post and reports it: as JSON when asked for, otherwise
// the line "<created>: <naddr>". A failure is "publishing <what>: ...".
boost::asio::awaitable<base::Result<void>> PublishAndReport(Client& client, const Invocation& inv,
                                                            const nostr::Event& ev, std::string naddr,
                                                            std::string what, std::string created);

}  // namespace quorvell::cli
