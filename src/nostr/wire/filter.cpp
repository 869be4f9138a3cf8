#include "nostr/wire/filter.hpp"

#include <algorithm>

#include "nostr/wire/filter_json.hpp"

namespace nostr {
namespace {

template <typename T, typename V>
bool contains(const std::vector<T>& list, const V& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void appendStrings(base::JSONWriter& w, const std::vector<std::string>& list) {
  w.RawByte('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) w.RawByte(',');
    w.String(list[i]);
  }
  w.RawByte(']');
}

}  // namespace

// Conditions are joined by AND, the values within one list by OR: with Kinds {1, 7} and one
// author, an event of kind 7 passes only if that author wrote it. Each tag name needs its own hit.
// Limit and Search play no part in matching.
bool Filter::MatchesIgnoringTimestampConstraints(const Event& ev) const {
  if (IDs && !contains(*IDs, ev.ID)) return false;
  if (Kinds && !contains(*Kinds, ev.Kind)) return false;
  if (Authors && !contains(*Authors, ev.PubKey)) return false;
  for (const auto& [name, values] : Tags) {
    if (values && !ContainsAny(ev.Tags, name, *values)) return false;
  }
  return true;
}

bool Filter::Matches(const Event& ev) const {
  if (!MatchesIgnoringTimestampConstraints(ev)) return false;
  // Both bounds are inclusive: with Since 100 and Until 200, events at 100 and at 200 pass, those
  // at 99 and 201 do not.
  if (Since && ev.CreatedAt < *Since) return false;
  if (Until && ev.CreatedAt > *Until) return false;
  return true;
}

void Filter::AppendJSON(base::JSONWriter& w) const {
  w.RawByte('{');
  bool first = true;
  auto member = [&](std::string_view key) {
    if (!first) w.RawByte(',');
    first = false;
    w.Raw(key);
  };
  if (IDs && !IDs->empty()) {
    member("\"ids\":");
    appendStrings(w, *IDs);
  }
  if (Kinds && !Kinds->empty()) {
    member("\"kinds\":[");
    for (size_t i = 0; i < Kinds->size(); ++i) {
      if (i) w.RawByte(',');
      w.Int((*Kinds)[i]);
    }
    w.RawByte(']');
  }
  if (Authors && !Authors->empty()) {
    member("\"authors\":");
    appendStrings(w, *Authors);
  }
  if (Since) {
    member("\"since\":");
    w.Int(*Since);
  }
  if (Until) {
    member("\"until\":");
    w.Int(*Until);
  }
  if (Limit != 0 || LimitZero) {
    member("\"limit\":");
    w.Int(Limit);
  }
  if (!Search.empty()) {
    member("\"search\":");
    w.String(Search);
  }
  for (const auto& [name, values] : Tags) {
    // Escaped like any key, so that an odd tag name cannot break the JSON;
    // ordinary names come out verbatim.
    if (!first) w.RawByte(',');
    first = false;
    w.String("#" + name);
    w.RawByte(':');
    if (values) {
      appendStrings(w, *values);
    } else {
      w.Raw("[]");
    }
  }
  w.RawByte('}');
}

base::Result<std::string> Filter::MarshalJSON() const {
  base::JSONWriter w(256);
  AppendJSON(w);
  if (w.Error()) return base::Fail(*w.Error());
  return w.Take();
}

std::string Filter::String() const {
  base::JSONWriter w(256);
  AppendJSON(w);
  return w.Take();
}

base::Result<void> Filter::UnmarshalJSON(std::string_view json) {
  return jsonread::ReadDocument(
      json, [](jsonread::od::value v, void* f) { return jsonread::ReadFilter(v, *static_cast<Filter*>(f)); }, this);
}

bool Filters::Match(const Event& ev) const {
  // An empty list of filters matches no event, as any_of over nothing is false.
  return std::any_of(begin(), end(), [&](const Filter& f) { return f.Matches(ev); });
}

bool Filters::MatchIgnoringTimestampConstraints(const Event& ev) const {
  return std::any_of(begin(), end(), [&](const Filter& f) { return f.MatchesIgnoringTimestampConstraints(ev); });
}

std::string Filters::String() const {
  base::JSONWriter w(256 * (size() + 1));
  w.RawByte('[');
  for (size_t i = 0; i < size(); ++i) {
    if (i) w.RawByte(',');
    (*this)[i].AppendJSON(w);
  }
  w.RawByte(']');
  return w.Take();
}

}  // namespace nostr

namespace nostr::jsonread {

base::Result<void> ReadFilter(od::value v, Filter& f) {
  od::object obj;
  auto opened = OpenObject(v, "filter", obj);
  if (!opened) return base::Fail(opened.error());
  if (!*opened) return {};
  // Reached only for a non-null value. Old tag conditions are dropped here, while other fields
  // keep their values unless the JSON names them.
  f.Tags = TagMap{};
  for (auto fld : obj) {
    od::field fd;
    if (auto e = std::move(fld).get(fd)) return base::Fail(Err(e));
    std::string_view key;
    if (auto e = fd.unescaped_key().get(key)) return base::Fail(Err(e));
    // The key view lives in the parser's string buffer, which the value's
    // own strings may reuse; keep a copy while the value is read.
    std::string k(key);
    od::value val = fd.value();
    auto isNull = TakeNull(val, k);
    if (!isNull) return base::Fail(isNull.error());
    if (*isNull) continue;
    base::Result<void> r;
    if (k == "ids") {
      // emplace discards an earlier list, so values are not appended to those already in the
      // filter.
      r = ReadStrings(val, k, f.IDs.emplace());
    } else if (k == "authors") {
      r = ReadStrings(val, k, f.Authors.emplace());
    } else if (k == "kinds") {
      od::array a;
      if (auto e = val.get_array().get(a)) return base::Fail(Err(k, e));
      auto& kinds = f.Kinds.emplace();
      for (auto el : a) {
        int64_t n;
        if (auto e = el.get_int64().get(n)) return base::Fail(Err(k, e));
        kinds.push_back(n);
      }
    } else if (k == "since" || k == "until") {
      int64_t ts;
      r = ReadInt(val, k, ts);
      if (r) (k == "since" ? f.Since : f.Until) = ts;
    } else if (k == "limit") {
      r = ReadInt(val, k, f.Limit);
      if (r && f.Limit == 0) f.LimitZero = true;
    } else if (k == "search") {
      r = ReadString(val, k, f.Search);
    } else if (k.size() >= 2 && k[0] == '#') {
      std::vector<std::string> values;
      r = ReadStrings(val, k, values);
      if (r) f.Tags[k.substr(1)] = std::move(values);
    } else if (auto e = Skip(val)) {
      r = base::Fail(Err(e));
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace nostr::jsonread
