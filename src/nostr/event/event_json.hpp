#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "nostr/json/read.hpp"

namespace nostr::jsonread {

// Reads an event's members from v in place; null leaves ev unchanged. With
// canonicalContent, also tells the content's raw text between its quotes
// when that is exactly its canonical escaped form (a view into the lease's
// copy of the input), and nothing otherwise.
base::Result<void> ReadEvent(od::value v, Event& ev, std::optional<std::string_view>* canonicalContent = nullptr);

}  // namespace nostr::jsonread
