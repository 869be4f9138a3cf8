#pragma once

#include "base/error.hpp"
#include "nostr/json/read.hpp"
#include "nostr/wire/filter.hpp"

namespace nostr::jsonread {

// Reads a filter's members from v in place; null leaves f unchanged.
base::Result<void> ReadFilter(od::value v, Filter& f);

}  // namespace nostr::jsonread
