// Loading of the shared cross-check vectors (JSON) for the crypto tests.
//
// The vector files sit in tests/data/vectors of the source tree, found at run
// time through ORVANTA_SOURCE_DIR (CTest sets it for every test). Their
// JSON is simple (objects, arrays, strings without escapes that matter here,
// integers), so a small reader is enough; it throws on anything unexpected.
#pragma once

#include <gtest/gtest.h>

#include "test_data_path.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::test {

// Parses a JSON file into a tree of Json values and converts between hex text and bytes.
// load_vectors() reads the file and hands its text to a JsonReader, whose value() calls itself for
// nested arrays and objects while one shared position, i_, moves forward. Tests then walk the tree
// with operator[] and the plain members; type tells which member holds the value. Errors leave as
// exceptions, which GoogleTest reports as a failed test.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  // A double is exact for integers up to 2^53, so a full 64-bit value has to travel as a string.
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const {
    auto it = fields.find(key);
    // Throwing stops a misspelled key from reading as an empty value.
    if (it == fields.end()) throw std::runtime_error("missing field " + key);
    return it->second;
  }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : s_(std::move(text)) {}
  Json parse() {
    Json v = value();
    skip();
    // Text left after the top-level value is an error: "{} {}" fails at position 3.
    if (i_ != s_.size()) fail();
    return v;
  }

 private:
  [[noreturn]] void fail() { throw std::runtime_error("bad JSON at " + std::to_string(i_)); }
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  // Skips whitespace even when c does not follow; the character found instead stays unread for the
  // next test.
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  void expect(char c) {
    if (!eat(c)) fail();
  }
  std::string string() {
    expect('"');
    std::string out;
    // A text that ends inside the string leaves this loop and fails at the closing expect().
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) fail();
        char e = s_[i_++];
        if (e == 'n') c = '\n';
        else if (e == 't') c = '\t';
        else if (e == '"' || e == '\\' || e == '/') c = e;
        else fail();
      }
      out.push_back(c);
    }
    expect('"');
    return out;
  }
  Json value() {
    skip();
    if (i_ >= s_.size()) fail();
    Json v;
    char c = s_[i_];
    if (c == '{') {
      v.type = Json::Type::Object;
      ++i_;
      if (eat('}')) return v;
      do {
        skip();
        std::string key = string();
        expect(':');
        // emplace() keeps the first of two equal keys; the later value is still parsed, then
        // dropped.
        v.fields.emplace(std::move(key), value());
      } while (eat(','));
      expect('}');
    } else if (c == '[') {
      v.type = Json::Type::Array;
      ++i_;
      if (eat(']')) return v;
      do v.items.push_back(value());
      while (eat(','));
      expect(']');
    } else if (c == '"') {
      v.type = Json::Type::String;
      v.text = string();
    } else if (s_.compare(i_, 4, "true") == 0 || s_.compare(i_, 5, "false") == 0) {
      v.type = Json::Type::Bool;
      v.boolean = s_[i_] == 't';
      i_ += v.boolean ? 4 : 5;
    } else if (s_.compare(i_, 4, "null") == 0) {
      i_ += 4;
    } else {
      std::size_t used = 0;
      v.type = Json::Type::Number;
      // stod() sees at most 32 characters and reports in used how many it took, so "12," advances
      // i_ by 2. It throws by itself when no number starts here, as after a trailing comma in an
      // array.
      v.number = std::stod(s_.substr(i_, 32), &used);
      if (used == 0) fail();
      i_ += used;
    }
    return v;
  }

  std::string s_;
  std::size_t i_ = 0;
};

inline std::string vector_path(const std::string& file) { return test::test_data_path("vectors/" + file); }

// Parses tests/data/vectors/<file>; a missing or unreadable file fails the test.
inline Json load_vectors(const std::string& file) {
  const std::string path = vector_path(file);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream text;
  // An empty file gives an empty text, which value() rejects at position 0.
  text << in.rdbuf();
  return JsonReader(text.str()).parse();
}

// Two digits make one byte, in order: "0a1f" gives 10, 31. An empty string gives an empty vector.
inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

inline std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

template <class Bytes>
std::string to_hex(const Bytes& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace orvanta::test
