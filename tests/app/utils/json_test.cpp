#include "app/utils/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/utils/jsonlist.h"
#include "tests/support/support.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using utils::RawJSON;

TEST(DetectJson, TypeAndRole) {
  struct Case {
    std::string text, type, role;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1})", "jsonrpc2", "unknown"},
      {R"({"jsonrpc":2.0})", "jsondata", "invalid"},  // a number, not the string
      {R"({"jsonrpc":"2.00","method":"x"})", "jsondata", "invalid"},
      {R"({"jsonrpc":"1.0","method":"x"})", "jsondata", "invalid"},
      {R"({"JSONRPC":"2.0","method":"x"})", "jsondata", "invalid"},  // names match exactly
      {R"({"cmd":"data"})", "jsondata", "invalid"},
      {"[1,2]", "invalid", "invalid"},
      {R"("text")", "invalid", "invalid"},
      {"null", "jsondata", "invalid"},
      {"", "invalid", "invalid"},
      {R"({"jsonrpc":"2.0","method":"x"} x)", "invalid", "invalid"},
      {R"({"jsonrpc":"2.0","method":"x","result":1})", "jsonrpc2", "request"},
      {R"({"jsonrpc":"2.0","method":null})", "jsonrpc2", "request"},
      {R"({"jsonrpc":"2.0","error":null})", "jsonrpc2", "response"},
      {R"( { "result" : 1 , "jsonrpc" : "2.0" } )", "jsonrpc2", "response"},
      {R"({"jsonrpc":"1.0","jsonrpc":"2.0","id":1})", "jsonrpc2", "unknown"},  // the last duplicate counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::DetectJsonType(c.text), c.type) << c.text;
    EXPECT_EQ(utils::DetectRPC2Role(c.text), c.role) << c.text;
  }
}

TEST(FormatCompactJSON, CompactsValidAndKeepsInvalid) {
  EXPECT_EQ(utils::FormatCompactJSON("{ \"a\" : [1, 2],\n \"b\": \"x y\" }\n"), R"({"a":[1,2],"b":"x y"})");
  EXPECT_EQ(utils::FormatCompactJSON("not json { a }"), "not json { a }");
}

TEST(LoadJSONData, ReadsElementsAsTheirBytes) {
  TempDir dir;
  const std::string path = dir / "list.json";
  auto missing = utils::LoadJSONData<RawJSON>(path);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::IsNotExist(missing.error()));

  struct Case {
    std::string content;
    std::vector<RawJSON> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"null", {}},
      {" [1, {\"a\": 2} ,\"x\"] ", {RawJSON("1"), RawJSON("{\"a\": 2}"), RawJSON("\"x\"")}},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.content);
    auto got = utils::LoadJSONData<RawJSON>(path);
    ASSERT_TRUE(got.ok()) << c.content << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.content;
  }
  for (const char* bad : {"{}", "[1,", " "}) {
    WriteFile(path, bad);
    EXPECT_FALSE(utils::LoadJSONData<RawJSON>(path).ok()) << bad;
  }
}

namespace {

std::vector<RawJSON> numbers(int from, int to) {
  std::vector<RawJSON> v;
  for (int i = from; i <= to; ++i) v.push_back(RawJSON(std::to_string(i)));
  return v;
}

std::string arrayText(int from, int to) {
  std::string s = "[";
  for (int i = from; i <= to; ++i) s += (i == from ? "" : ",") + std::to_string(i);
  return s + "]";
}

}  // namespace

TEST(SaveJSONData, KeepsTheNewestUpToTheCap) {
  TempDir dir;
  const std::string path = dir / "backfill.json";

  // No file yet: created with the new elements, compacted.
  ASSERT_FALSE(utils::SaveJSONData<RawJSON>(path, {RawJSON("{ \"a\" : 1 }"), RawJSON("2")}, 1000));
  EXPECT_EQ(ReadFile(path), R"([{"a":1},2])");

  WriteFile(path, arrayText(1, 1000));
  ASSERT_FALSE(utils::SaveJSONData<RawJSON>(path, {RawJSON("1001")}, 1000));
  EXPECT_EQ(ReadFile(path), arrayText(2, 1001));

  // More new elements than fit: only the last ones, the stored list is dropped.
  ASSERT_FALSE(utils::SaveJSONData<RawJSON>(path, numbers(1, 5), 3));
  EXPECT_EQ(ReadFile(path), "[3,4,5]");

  ASSERT_FALSE(utils::SaveJSONData<RawJSON>(path, numbers(6, 7), 4));
  EXPECT_EQ(ReadFile(path), "[4,5,6,7]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SaveJSONData, TouchesNothingWithoutWorkOrOnBadData) {
  TempDir dir;
  const std::string path = dir / "backfill.json";
  WriteFile(path, "not json");
  // Nothing to do: not even read.
  EXPECT_FALSE(utils::SaveJSONData<RawJSON>(path, {}, 1000));
  EXPECT_FALSE(utils::SaveJSONData<RawJSON>(path, numbers(1, 1), 0));
  EXPECT_FALSE(utils::SaveJSONData<RawJSON>(dir / "none.json", numbers(1, 1), -1));
  EXPECT_FALSE(testsupport::Exists(dir / "none.json"));
  // A stored list that cannot be read is not overwritten.
  EXPECT_TRUE(utils::SaveJSONData<RawJSON>(path, numbers(1, 1), 10));
  EXPECT_EQ(ReadFile(path), "not json");
  // Neither is a good list by an element that is not JSON.
  WriteFile(path, "[1]");
  EXPECT_TRUE(utils::SaveJSONData<RawJSON>(path, {RawJSON("{oops")}, 10));
  EXPECT_EQ(ReadFile(path), "[1]");
}
