#pragma once

// Reading JSON with simdjson on-demand: a per-thread pool of parsers with
// padded input buffers, and readers of the values that events, filters and
// wire messages are made of, working on a value in place so that a message
// is parsed once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "base/error.hpp"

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

// Where reading a string leaves its raw text: the bytes between its quotes
// (a view into the lease's copy of the input), and whether they are exactly
// how the canonical serialization of events escapes the unescaped text.
struct RawString {
  std::string_view text;
  bool canonical = true;
};

// Readers of one member's value; key names the member in errors. A string
// escape of half a surrogate pair reads as U+FFFD.
base::Result<void> ReadString(od::value v, std::string_view key, std::string& out, RawString* raw = nullptr);
base::Result<void> ReadInt(od::value v, std::string_view key, int64_t& out);
base::Result<void> ReadStrings(od::value v, std::string_view key, std::vector<std::string>& out);

// Null values read as "leave unchanged": true when v held null (consumed).
base::Result<bool> TakeNull(od::value& v, std::string_view key);

// Opens v as an object. False for null, which leaves the target as it was;
// what names the target in errors.
base::Result<bool> OpenObject(od::value& v, const char* what, od::object& obj);

}  // namespace nostr::jsonread
