#include "nostr/event/event_json.hpp"

namespace nostr {

void Event::AppendJSON(base::JSONWriter& w) const {
  w.Raw("{\"kind\":");
  w.Int(Kind);
  if (!ID.empty()) {
    w.Raw(",\"id\":");
    w.String(ID);
  }
  if (!PubKey.empty()) {
    w.Raw(",\"pubkey\":");
    w.String(PubKey);
  }
  w.Raw(",\"created_at\":");
  w.Int(CreatedAt);
  w.Raw(",\"tags\":[");
  for (size_t t = 0; t < Tags.size(); ++t) {
    if (t) w.RawByte(',');
    w.RawByte('[');
    const Tag& tag = Tags[t];
    for (size_t i = 0; i < tag.size(); ++i) {
      if (i) w.RawByte(',');
      w.String(tag[i]);
    }
    w.RawByte(']');
  }
  w.Raw("],\"content\":");
  w.String(Content);
  if (!Sig.empty()) {
    w.Raw(",\"sig\":");
    w.String(Sig);
  }
  w.RawByte('}');
}

base::Result<std::string> Event::MarshalJSON() const {
  base::JSONWriter w(200 + Content.size() + ID.size() + PubKey.size() + Sig.size() + 80 * Tags.size());
  AppendJSON(w);
  if (w.Error()) return base::Fail(*w.Error());
  return w.Take();
}

std::string Event::String() const {
  base::JSONWriter w(200 + Content.size() + 80 * Tags.size());
  AppendJSON(w);
  return w.Take();
}

base::Result<void> Event::UnmarshalJSON(std::string_view json) {
  return jsonread::ReadDocument(
      json, [](jsonread::od::value v, void* ev) { return jsonread::ReadEvent(v, *static_cast<Event*>(ev)); }, this);
}

}  // namespace nostr

namespace nostr::jsonread {

namespace {

base::Result<void> readTags(od::value v, Tags& tags) {
  od::array a;
  if (auto e = v.get_array().get(a)) return base::Fail(Err("tags", e));
  // Cleared only once the value has proved to be an array, so a wrong type keeps the old tags, and
  // a repeated tags member replaces the earlier one instead of adding to it.
  tags.clear();
  for (auto el : a) {
    od::value tv;
    if (auto e = el.get(tv)) return base::Fail(Err("tags", e));
    bool isNull;
    if (auto e = tv.is_null().get(isNull)) return base::Fail(Err("tags", e));
    // The slot is added before the null test, so a null element still counts: [["a"],null] gives
    // two tags, the second empty.
    Tag& tag = tags.emplace_back();
    if (isNull) continue;
    od::array ta;
    if (auto e = tv.get_array().get(ta)) return base::Fail(Err("tags", e));
    for (auto item : ta) {
      od::value iv;
      if (auto e = item.get(iv)) return base::Fail(Err("tags", e));
      if (auto r = ReadString(iv, "tags", tag.emplace_back()); !r) return r;
    }
  }
  return {};
}

}  // namespace

base::Result<void> ReadEvent(od::value v, Event& ev, std::optional<std::string_view>* canonicalContent) {
  od::object obj;
  auto opened = OpenObject(v, "event", obj);
  if (!opened) return base::Fail(opened.error());
  if (!*opened) return {};
  for (auto fld : obj) {
    od::field f;
    if (auto e = std::move(fld).get(f)) return base::Fail(Err(e));
    // Keys are matched as written, escapes and all.
    od::raw_json_string key = f.key();
    od::value val = f.value();
    auto isNull = TakeNull(val, "event");
    if (!isNull) return base::Fail(isNull.error());
    // A null member keeps the field's old value. For content it also leaves *canonicalContent as
    // the caller set it.
    if (*isNull) continue;
    base::Result<void> r;
    if (key.unsafe_is_equal("content")) {
      RawString raw;
      r = ReadString(val, "content", ev.Content, canonicalContent ? &raw : nullptr);
      // Set anew for each content member read, so after duplicates it describes the last one, the
      // same text ev.Content holds.
      if (r && canonicalContent)
        *canonicalContent = raw.canonical ? std::optional<std::string_view>(raw.text) : std::nullopt;
    } else if (key.unsafe_is_equal("tags")) {
      r = readTags(val, ev.Tags);
    } else if (key.unsafe_is_equal("id")) {
      r = ReadString(val, "id", ev.ID);
    } else if (key.unsafe_is_equal("pubkey")) {
      r = ReadString(val, "pubkey", ev.PubKey);
    } else if (key.unsafe_is_equal("sig")) {
      r = ReadString(val, "sig", ev.Sig);
    } else if (key.unsafe_is_equal("created_at")) {
      r = ReadInt(val, "created_at", ev.CreatedAt);
    } else if (key.unsafe_is_equal("kind")) {
      r = ReadInt(val, "kind", ev.Kind);
    } else if (auto e = Skip(val)) {
      // Unknown members are dropped, but an error met while skipping one still fails the read.
      r = base::Fail(Err(e));
    }
    if (!r) return r;
  }
  return {};
}

}  // namespace nostr::jsonread
