#pragma once

// Reading JSON with simdjson on-demand: a per-thread pool of parsers with
// padded input buffers, and readers of events and filters that work on a
// value in place so that a wire message is parsed once.

#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "base/error.hpp"
#include "nostr/event/event.hpp"
#include "nostr/wire/filter.hpp"

namespace nostr::jsonread {

namespace od = simdjson::ondemand;

// Borrows a parser and a padded copy of the input for the lifetime of the
// lease. Nested leases on one thread get distinct parsers.
class Lease {
 public:
  Lease();
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Copies text into padded storage and starts iterating it.
  simdjson::simdjson_result<od::document> Iterate(std::string_view text);

  struct Slot;

 private:
  Slot* slot_;
};

base::Error Err(simdjson::error_code code);
base::Error Err(std::string_view where, simdjson::error_code code);

// Consumes a value of any shape, checking that it is well-formed JSON.
simdjson::error_code Skip(od::value v, int depth = 0);

// Fails unless nothing but white space follows the root value.
base::Result<void> AtEnd(od::document& doc);

// The JSON text of a value (consumed), trailing blanks trimmed.
simdjson::simdjson_result<std::string_view> RawText(od::value v);

// The unescaped text of a JSON string into out, or empty for any other
// value (which is consumed).
base::Result<void> StringValue(od::value v, std::string& out);

// Reads a whole text holding one JSON value with read (a null root leaves
// the target unchanged); anything but blanks after the value is an error.
base::Result<void> ReadDocument(std::string_view json, base::Result<void> (*read)(od::value, void*), void* target);

// With canonicalContent, also tells the content's raw text between its
// quotes when that is exactly its canonical escaped form (a view into the
// lease's copy of the input), and nothing otherwise.
base::Result<void> ReadEvent(od::value v, Event& ev, std::optional<std::string_view>* canonicalContent = nullptr);
base::Result<void> ReadFilter(od::value v, Filter& f);

}  // namespace nostr::jsonread
