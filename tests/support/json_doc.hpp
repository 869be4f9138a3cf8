#pragma once

#include <gtest/gtest.h>

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvtest {

// A JSON text parsed by simdjson's DOM; the parser owns what `root` points
// into. error is SUCCESS when the text is one valid document.
struct JSONDoc {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  simdjson::error_code error = simdjson::SUCCESS;

  explicit JSONDoc(const std::string& json, size_t maxDepth = simdjson::DEFAULT_MAX_DEPTH) {
    error = parser.allocate(json.size() + 64, maxDepth);
    if (!error) error = parser.parse(json).get(root);
  }
};

// Members and elements; a miss or a wrong type fails the calling test.
inline std::string JStr(simdjson::dom::element e, std::string_view key) {
  std::string_view v;
  EXPECT_EQ(e[key].get_string().get(v), simdjson::SUCCESS) << key;
  return std::string(v);
}

inline int64_t JInt(simdjson::dom::element e, std::string_view key) {
  int64_t v = 0;
  EXPECT_EQ(e[key].get_int64().get(v), simdjson::SUCCESS) << key;
  return v;
}

inline bool JIsNull(simdjson::dom::element e, std::string_view key) {
  simdjson::dom::element v;
  return e[key].get(v) == simdjson::SUCCESS && v.is_null();
}

// The object's keys in the order written.
inline std::vector<std::string> JKeys(simdjson::dom::element e) {
  std::vector<std::string> out;
  simdjson::dom::object obj;
  EXPECT_EQ(e.get_object().get(obj), simdjson::SUCCESS);
  for (auto field : obj) out.emplace_back(field.key);
  return out;
}

inline simdjson::dom::array JArr(simdjson::dom::element e) {
  simdjson::dom::array a;
  EXPECT_EQ(e.get_array().get(a), simdjson::SUCCESS);
  return a;
}

inline simdjson::dom::array JArr(simdjson::dom::element e, std::string_view key) {
  simdjson::dom::array a;
  EXPECT_EQ(e[key].get_array().get(a), simdjson::SUCCESS) << key;
  return a;
}

inline simdjson::dom::element JAt(simdjson::dom::array a, size_t i) {
  simdjson::dom::element v;
  EXPECT_EQ(a.at(i).get(v), simdjson::SUCCESS) << i;
  return v;
}

}  // namespace qvtest
