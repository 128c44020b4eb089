#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rtu_linux_modules/utils/jsonstream/jsonstream.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace {

// Feeds text byte by byte; the index of the byte that gave DONE, -1 for still in progress,
// or -(index+2) for the byte that gave an error.
long feed(const std::string& text) {
  jsonstream_t p;
  jsonstream_init(&p);
  for (size_t i = 0; i < text.size(); ++i) {
    auto r = jsonstream_parse(&p, text[i]);
    if (r == jsonstreamDONE) return static_cast<long>(i);
    if (r != jsonstreamINPROG) return -static_cast<long>(i) - 2;
  }
  return -1;
}

}  // namespace

TEST(JsonStream, DoneExactlyAtTheClosingByte) {
  const std::string valid[] = {
      R"({"cmd":"update"})",
      R"([1,2])",
      "{}",
      "[]",
      R"({ "a" : [ 1, -0.5e+10, 2E3, 0, true, false, null, {"b":{}} ], "s":"x\"y\\\u00e9\n" })",
      R"(["\u4e2d文", [[[]]], {"k":[{"k":[]}]}])",
      R"({"dtype":"3","ext":{"rcnt":"12","stamp":"20261215113000"}})",
  };
  for (const auto& v : valid) EXPECT_EQ(feed(v), static_cast<long>(v.size()) - 1) << v;
  EXPECT_EQ(feed(R"({"cmd":"upd)"), -1);  // incomplete: still in progress
}

TEST(JsonStream, ErrorsAtTheOffendingByte) {
  struct Case {
    std::string text;
    long at;
  } cases[] = {
      {R"({"a":01})", 6},         // leading zero
      {R"({"a" 1})", 5},          // missing colon
      {R"({"a":1,})", 7},         // trailing comma
      {R"([1,2})", 4},            // mismatched bracket
      {R"({"a":tru})", 8},        // broken literal
      {R"({"a":"\x"})", 7},       // bad escape
      {"{\"a\":\"\x01\"}", 6},    // raw control byte in a string
      {R"({"a":-})", 6},          // lone minus
      {R"({"a":1.})", 7},         // fraction without digits
      {R"({1:2})", 1},            // key not a string
      {R"("text")", 0},           // only objects and arrays start a message
      {R"({"a":"\u12G4"})", 10},  // bad hex digit
  };
  for (const auto& c : cases) EXPECT_EQ(feed(c.text), -c.at - 2) << c.text;
}

TEST(JsonStream, DepthIsBounded) {
  jsonstream_t p;
  jsonstream_init(&p);
  jsonstream_result_t r = jsonstreamINPROG;
  for (int i = 0; i < JSONSTREAM_MAX_DEPTH + 1 && r == jsonstreamINPROG; ++i) r = jsonstream_parse(&p, '[');
  EXPECT_EQ(r, jsonstreamERRDEPTH);
  jsonstream_reset(&p);
  EXPECT_EQ(jsonstream_parse(&p, '{'), jsonstreamINPROG);
  EXPECT_EQ(jsonstream_parse(&p, '}'), jsonstreamDONE);
}

// The recognizer and the validator agree on mutated messages: DONE at the last byte exactly when
// the text is one valid object or array.
TEST(JsonStream, AgreesWithTheValidator) {
  const std::string seed = R"({"cmd":"data","ext":{"a":[1,2.5,-3e2,true,null],"s":"x\u0041\"y"}})";
  const std::string alphabet = "{}[]\":,.-+eE0123456789tfnul \\\"ax";
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % s.size();
      char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: s[pos] = ch; break;
        case 1: s.insert(s.begin() + static_cast<long>(pos), ch); break;
        default: s.erase(pos, 1);
      }
    }
    if (s.empty()) continue;
    char first = s[s.find_first_not_of(' ') == std::string::npos ? 0 : s.find_first_not_of(' ')];
    bool valid = !rawjson::Validate(s) && (first == '{' || first == '[') && (s.back() == '}' || s.back() == ']');
    EXPECT_EQ(feed(s) == static_cast<long>(s.size()) - 1, valid) << s;
  }
}
