#include "rtu_linux_modules/utils/rawjson/rawjson.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rawjson::Kind;

struct SyntaxCase {
  std::string text;
  std::string err;  // empty: valid
};

TEST(RawJSONValidate, AcceptsAndRejectsWithDecoderTexts) {
  const SyntaxCase cases[] = {
      {R"({"a":[1,-2.5e+3,0,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"]})", ""},
      {" \t\r\n[ ] ", ""},
      {"{}", ""},
      {"\"\xff\xfe\"", ""},  // invalid UTF-8 is replaced when decoding, not refused
      {R"("\udc00")", ""},   // lone surrogate: same
      {"-0.0E-0", ""},
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"-", "invalid character ' ' in numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xe9", "invalid character 'é' looking for beginning of value"},
      {"\x85", "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto err = rawjson::Validate(c.text);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.text;
    }
  }
}

TEST(RawJSONValidate, DepthIsCappedWithoutRecursion) {
  std::string deep(100000, '[');
  EXPECT_EQ(rawjson::Validate(deep).Message(), "exceeded max depth");
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_FALSE(rawjson::Validate(ok));
  std::string over;
  for (int i = 0; i < 10001; ++i) over += "{\"k\":";
  EXPECT_EQ(rawjson::Validate(over).Message(), "exceeded max depth");
}

TEST(RawJSONMembers, SpansAreExactAndKeysDecoded) {
  std::string text = " { \"a\\u0062\" : [ 1 , 2 ] ,\"s\":\"x y\" , \"n\":null,\"o\":{ \"k\" : -1.5e3 } } ";
  auto m = rawjson::ObjectMembers(text);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  ASSERT_EQ(m->size(), 4u);
  EXPECT_EQ((*m)[0].key, "ab");
  EXPECT_EQ((*m)[0].raw, "[ 1 , 2 ]");
  EXPECT_EQ((*m)[1].raw, "\"x y\"");
  EXPECT_EQ((*m)[2].raw, "null");
  EXPECT_EQ((*m)[3].raw, "{ \"k\" : -1.5e3 }");

  auto elems = rawjson::ArrayElements((*m)[0].raw);
  ASSERT_TRUE(elems.ok());
  EXPECT_EQ(*elems, (std::vector<std::string_view>{"1", "2"}));

  EXPECT_TRUE(rawjson::ObjectMembers("null")->empty());
  EXPECT_TRUE(rawjson::ArrayElements(" null ")->empty());
  EXPECT_EQ(rawjson::ObjectMembers("[1]").error().Message(),
            "json: cannot unmarshal array into value of type object");
  EXPECT_EQ(rawjson::ArrayElements("{}").error().Message(),
            "json: cannot unmarshal object into value of type array");
  EXPECT_EQ(rawjson::ObjectMembers("{").error().Message(), "unexpected end of JSON input");
}

TEST(RawJSONMembers, FindIgnoresCaseAndTakesTheLast) {
  auto m = rawjson::ObjectMembers(R"({"ID":1,"method":"a","Id":2,"idx":3})");
  ASSERT_TRUE(m.ok());
  ASSERT_NE(rawjson::Find(*m, "id"), nullptr);
  EXPECT_EQ(rawjson::Find(*m, "id")->raw, "2");
  EXPECT_EQ(rawjson::Find(*m, "METHOD")->raw, "\"a\"");
  EXPECT_EQ(rawjson::Find(*m, "params"), nullptr);
}

TEST(RawJSONCompact, DropsOnlyInsignificantSpace) {
  EXPECT_EQ(*rawjson::Compact(" { \"a b\" : [ 1 ,\t\"\\\" x \" ] ,\n\"c\" : null } "), R"({"a b":[1,"\" x "],"c":null})");
  EXPECT_EQ(rawjson::Compact("[1,").error().Message(), "unexpected end of JSON input");
}

TEST(RawJSONKind, NamesEachKind) {
  EXPECT_EQ(*rawjson::KindOf(" null"), Kind::Null);
  EXPECT_EQ(*rawjson::KindOf("false"), Kind::Bool);
  EXPECT_EQ(*rawjson::KindOf("-1"), Kind::Number);
  EXPECT_EQ(*rawjson::KindOf("\"\""), Kind::String);
  EXPECT_EQ(*rawjson::KindOf("[]"), Kind::Array);
  EXPECT_EQ(*rawjson::KindOf("{}"), Kind::Object);
  EXPECT_FALSE(rawjson::KindOf("{").ok());
}

TEST(RawJSONDecode, StringsUnescapeIncludingSurrogatePairs) {
  EXPECT_EQ(*rawjson::DecodeString(R"("a\u00e9\ud83d\ude00\n\/")"), "a\xc3\xa9\xf0\x9f\x98\x80\n/");
  EXPECT_EQ(*rawjson::DecodeString(R"("\ud83dx")"), "\xef\xbf\xbdx");
  EXPECT_EQ(*rawjson::DecodeString("\"\xff\""), "\xef\xbf\xbd");
  EXPECT_EQ(*rawjson::DecodeString("null"), "");
  EXPECT_EQ(rawjson::DecodeString("5", "field Request.method").error().Message(),
            "json: cannot unmarshal number into field Request.method of type string");
}

TEST(RawJSONDecode, NumbersMustFitTheType) {
  EXPECT_EQ(*rawjson::DecodeInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*rawjson::DecodeInt64("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*rawjson::DecodeInt64("null"), 0);
  EXPECT_EQ(rawjson::DecodeInt64("1.5").error().Message(), "json: cannot unmarshal number 1.5 into value of type int64");
  EXPECT_EQ(rawjson::DecodeInt64("9223372036854775808").error().Message(),
            "json: cannot unmarshal number 9223372036854775808 into value of type int64");
  EXPECT_EQ(rawjson::DecodeInt64("1e2").error().Message(), "json: cannot unmarshal number 1e2 into value of type int64");
  EXPECT_EQ(rawjson::DecodeInt64("\"7\"", "field Request.id").error().Message(),
            "json: cannot unmarshal string into field Request.id of type int64");
  EXPECT_EQ(rawjson::DecodeInt64("1x").error().Message(), "invalid character 'x' after top-level value");
  EXPECT_EQ(*rawjson::DecodeUint64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(rawjson::DecodeUint64("-1").error().Message(), "json: cannot unmarshal number -1 into value of type uint64");
  EXPECT_DOUBLE_EQ(*rawjson::DecodeDouble("-2.5e-1"), -0.25);
  EXPECT_DOUBLE_EQ(*rawjson::DecodeDouble("1e-400"), 0.0);
  EXPECT_EQ(rawjson::DecodeDouble("1e400").error().Message(), "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_EQ(*rawjson::DecodeBool(" true "), true);
  EXPECT_EQ(rawjson::DecodeBool("{}").error().Message(), "json: cannot unmarshal object into value of type bool");
}

TEST(RawJSONEncode, EscapesAndRoundTrips) {
  std::string s = "q\"b\\n\n\x01\xc3\xa9<";
  std::string enc = rawjson::EncodeString(s);
  EXPECT_EQ(enc, "\"q\\\"b\\\\n\\n\\u0001\xc3\xa9<\"");
  EXPECT_EQ(*rawjson::DecodeString(enc), s);
  EXPECT_EQ(rawjson::EncodeString("\xff"), "\"\\ufffd\"");
}

}  // namespace
