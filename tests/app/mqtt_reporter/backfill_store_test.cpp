// The backfill store: journal and file together keep the newest reports in order, whatever a kill,
// a cut-off line or a damaged one left behind.
#include "app/mqtt_reporter/backfill_store.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.h"

using namespace std::chrono_literals;
using mqtt_reporter::BackfillJournalPath;
using mqtt_reporter::BackfillStore;
using mqtt_reporter::JournalLine;
using mqtt_reporter::ReadBackfill;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

std::string report(long n) { return R"({"n":)" + std::to_string(n) + "}"; }

std::string array(long from, long to) {
  std::string out = "[";
  for (long n = from; n < to; ++n) out += (n > from ? "," : "") + report(n);
  return out + "]";
}

std::string journal(long from, long to) {
  std::string out;
  for (long n = from; n < to; ++n) out += JournalLine(report(n));
  return out;
}

// The store's reports as one compact array, "<missing>" when it has neither file.
std::string stored(const std::string& file, size_t cap) {
  auto c = ReadBackfill(file, cap);
  if (!c) return "<error: " + c.error().Message() + ">";
  if (!c->exists) return "<missing>";
  std::string out = "[";
  for (size_t i = 0; i < c->reports.size(); ++i) out += (i ? "," : "") + std::string(c->reports[i]);
  return out + "]";
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class BackfillStoreTest : public ::testing::Test {
 protected:
  std::string dir() const { return tree_.base() + "/zelvo_history/data"; }
  std::string file() const { return dir() + "/backfill.json"; }
  std::string journalPath() const { return BackfillJournalPath(file()); }
  void put(const std::string& fileText, const std::string& journalText) const {
    std::filesystem::create_directories(dir());
    if (!fileText.empty()) WriteFile(file(), fileText);
    if (!journalText.empty()) WriteFile(journalPath(), journalText);
  }

  testsupport::AppTree tree_;
};

TEST_F(BackfillStoreTest, FileAndJournalKeepTheNewestThousandInOrder) {
  struct Split {
    long inFile, inJournal;  // reports 0.. in the file, the next ones in the journal
  };
  for (const Split s : std::vector<Split>{{0, 0},     {0, 1},    {1, 0},       {999, 0}, {0, 999},   {400, 599},
                                          {1000, 0},  {0, 1000}, {999, 1},     {1000, 1}, {1, 1000}, {0, 1001},
                                          {1500, 1000}, {0, 2500}, {2500, 0}, {1, 2499}}) {
    SCOPED_TRACE(testing::Message() << s.inFile << " in the file, " << s.inJournal << " in the journal");
    std::filesystem::remove_all(dir());
    const long total = s.inFile + s.inJournal;
    put(s.inFile ? array(0, s.inFile) : "", journal(s.inFile, total));
    const std::string want = total ? array(std::max(0L, total - 1000), total) : "<missing>";
    EXPECT_EQ(stored(file(), 1000), want);

    BackfillStore store(file(), 1000);
    auto c = store.Load();
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->reports.size(), static_cast<size_t>(std::min(total, 1000L)));
    EXPECT_FALSE(Exists(journalPath()));
    // A fold writes exactly what the store holds; a file alone is left as it was.
    if (s.inJournal) {
      EXPECT_EQ(ReadFile(file()), want);
    }
    EXPECT_EQ(stored(file(), 1000), want);

    const std::string next = report(total);
    ASSERT_FALSE(store.Append({&next, 1}));
    EXPECT_EQ(stored(file(), 1000), array(std::max(0L, total + 1 - 1000), total + 1));
  }
}

TEST_F(BackfillStoreTest, StoringAloneFoldsOnlyWhenTheJournalHasGrownToTheFile) {
  BackfillStore store(file(), 1000);
  // The first report creates the directory and the file.
  const std::string first = report(0);
  ASSERT_FALSE(store.Append({&first, 1}));
  EXPECT_EQ(ReadFile(file()), array(0, 1));
  EXPECT_FALSE(Exists(journalPath()));

  size_t folds = 0;
  for (long n = 1; n < 2500; n += 10) {
    std::vector<std::string> batch;
    for (long i = n; i < n + 10; ++i) batch.push_back(report(i));
    ASSERT_FALSE(store.Append(batch));
    if (!Exists(journalPath())) {
      ++folds;
    } else {
      EXPECT_LT(std::filesystem::file_size(journalPath()), std::filesystem::file_size(file()));
    }
  }
  EXPECT_EQ(stored(file(), 1000), array(1501, 2501));
  // The file grows by a constant factor per fold, then a fold comes once per file's worth of
  // journal: a few dozen folds for 250 stores.
  EXPECT_GE(folds, 5u);
  EXPECT_LE(folds, 30u);
}

TEST_F(BackfillStoreTest, ACutOffLastLineIsDroppedWithAWarningAndTheNextReportFollowsTheLastWholeOne) {
  const std::string torn = JournalLine(report(3)).substr(0, 7);
  put(array(0, 1), journal(1, 3) + torn);
  auto c = ReadBackfill(file(), 1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tornBytes, 7u);
  EXPECT_EQ(stored(file(), 1000), array(0, 3));

  BackfillStore store(file(), 1000);
  const std::string next = report(3);
  ASSERT_FALSE(store.Append({&next, 1}));
  EXPECT_EQ(tree_.CountLog("[Reporter] 补录日志 " + journalPath() + " 末尾 7 字节未写完, 已忽略"), 1u) << tree_.Log();
  c = ReadBackfill(file(), 1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tornBytes, 0u);
  EXPECT_TRUE(c->damagedLines.empty());
  EXPECT_EQ(stored(file(), 1000), array(0, 4));
}

TEST_F(BackfillStoreTest, DamageInsideTheJournalOrTheFileIsSetAsideAndEveryIntactReportKept) {
  std::string damaged = JournalLine(report(2));
  damaged[damaged.size() - 3] = '7';  // {"n":7}: no longer what its check sum covers
  const std::string original = journal(1, 2) + damaged + journal(3, 5);
  put(array(0, 1), original);
  auto c = ReadBackfill(file(), 1000);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->damagedLines, std::vector<size_t>{2});
  EXPECT_EQ(c->tornBytes, 0u);

  BackfillStore store(file(), 1000);
  ASSERT_TRUE(store.Load());
  const std::string want = R"([{"n":0},{"n":1},{"n":3},{"n":4}])";
  EXPECT_EQ(ReadFile(file()), want);
  auto names = filesIn(dir());
  ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(names[0], "backfill.json");
  EXPECT_TRUE(names[1].starts_with("backfill.json.journal.corrupt-")) << names[1];
  EXPECT_EQ(ReadFile(dir() + "/" + names[1]), original);
  EXPECT_EQ(tree_.CountLog("[Reporter] 补录日志 " + journalPath() + " 第 2 行已损坏, 已跳过, 日志已移至 " + dir() + "/" + names[1]),
            1u)
      << tree_.Log();

  // A file that does not decode goes aside too; the journal's reports are kept.
  std::filesystem::remove_all(dir());
  put("[{\"n\":", journal(5, 7));
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(ReadFile(file()), array(5, 7));
  EXPECT_EQ(tree_.CountLog("[Reporter] 补录数据文件 " + file() + " 无法解析, 已移至 " + file() + ".corrupt-"), 1u)
      << tree_.Log();
}

TEST_F(BackfillStoreTest, ARestartFinishesAFoldCutOffAfterItsFileWasComplete) {
  // The fold's file holds the journal already: the journal must not count twice.
  put(array(0, 1), journal(1, 3));
  WriteFile(file() + ".folded", array(0, 3));
  WriteFile(dir() + "/.backfill.json.tmp-1", "[{");
  WriteFile(dir() + "/.backfill.json.folded.tmp-2", "[");
  EXPECT_EQ(stored(file(), 1000), array(0, 3));

  BackfillStore store(file(), 1000);
  ASSERT_FALSE(store.Recover());
  EXPECT_EQ(filesIn(dir()), std::vector<std::string>{"backfill.json"});
  EXPECT_EQ(ReadFile(file()), array(0, 3));
}

// A replay marks how far it got; a kill after a mark leaves the marked reports out for good.
TEST_F(BackfillStoreTest, SentMarksCountInTheFileTheyWereMadeFor) {
  const std::string marks = mqtt_reporter::BackfillSentPath(file());
  BackfillStore store(file(), 1000);
  put(array(0, 10), "");
  auto c = store.Load();
  ASSERT_TRUE(c);
  ASSERT_FALSE(store.MarkSent(*c, 3));
  ASSERT_FALSE(store.MarkSent(*c, 6));
  EXPECT_EQ(stored(file(), 1000), array(6, 10));  // the last mark counts
  EXPECT_EQ(ReadFile(file()), array(0, 10));      // one small append each, the file untouched

  // A mark cut off while written leaves the one before it; the next replay counts on from there.
  WriteFile(marks, ReadFile(marks) + JournalLine("9 x").substr(0, 5));
  EXPECT_EQ(stored(file(), 1000), array(6, 10));
  c = store.Load();
  ASSERT_TRUE(c);
  ASSERT_FALSE(store.MarkSent(*c, 2));
  EXPECT_EQ(stored(file(), 1000), array(8, 10));

  // Reports stored meanwhile fold into a new file without the sent ones: the marks are void.
  ASSERT_FALSE(store.Append(std::vector<std::string>{report(10), report(11), report(12)}));
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(ReadFile(file()), array(8, 13));
  EXPECT_FALSE(Exists(marks));

  // The run's end writes what is left and drops its marks.
  c = store.Load();
  ASSERT_TRUE(c);
  ASSERT_FALSE(store.MarkSent(*c, 4));
  ASSERT_FALSE(store.KeepFrom(*c, 5));
  EXPECT_EQ(ReadFile(file()), array(13, 13));
  EXPECT_FALSE(Exists(marks));

  // Marks left behind for a file rewritten since (a kill between the two steps) count nothing,
  // and a restart removes them.
  put(array(0, 4), "");
  c = store.Load();
  ASSERT_TRUE(c);
  ASSERT_FALSE(store.MarkSent(*c, 2));
  const std::string left = ReadFile(marks);
  const auto marked = std::filesystem::last_write_time(file());
  put(array(0, 4), "");
  std::filesystem::last_write_time(file(), marked + 1s);  // a later write, even on a coarse clock
  WriteFile(marks, left);
  EXPECT_EQ(stored(file(), 1000), array(0, 4));
  BackfillStore restarted(file(), 1000);
  ASSERT_FALSE(restarted.Recover());
  EXPECT_FALSE(Exists(marks));
}

// A child stores numbered reports in a loop and is killed at random instants; each restart goes on
// from what the store holds. Every report acknowledged as stored must be there once, in order.
TEST_F(BackfillStoreTest, KillsAtRandomInstantsLoseNoAcknowledgedReportAndRepeatNone) {
  constexpr size_t kCap = 20;  // small, so that many kills land in a fold or in dropping the oldest
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::filesystem::create_directories(dir());
  long maxAcked = -1;
  // Every other round the random instant counts from the child's first stored report, so that a
  // loaded host, on which a child may not even get to its first store, still fills the store.
  constexpr int kMinRounds = 40, kMaxRounds = 400;
  int rounds = 0;
  for (; rounds < kMinRounds || (maxAcked <= static_cast<long>(kCap) && rounds < kMaxRounds); ++rounds) {
    const std::string acks = tree_.base() + "/acks-" + std::to_string(rounds);
    testsupport::Process child({.argv = {STORM_HELPER, file(), std::to_string(kCap)}, .stdoutPath = acks,
                                .stderrPath = acks + ".err"});
    if (rounds % 2) {
      ASSERT_TRUE(testsupport::WaitUntil([&] { return !ReadFile(acks).empty() || !child.Running(); }))
          << ReadFile(acks + ".err");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(rng)));
    child.Signal(SIGKILL);
    ASSERT_EQ(child.Wait(), 128 + SIGKILL) << ReadFile(acks + ".err");
    std::ifstream in(acks);
    for (std::string line; std::getline(in, line);) maxAcked = std::max(maxAcked, std::stol(line));
  }
  ASSERT_GT(maxAcked, static_cast<long>(kCap)) << "too few reports stored to fill the store in " << rounds << " rounds";

  // What a restart finds: both files readable, nothing damaged, the newest reports without a gap.
  BackfillStore store(file(), kCap);
  ASSERT_FALSE(store.Recover());
  auto c = ReadBackfill(file(), kCap);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->fileError) << c->fileError.Message();
  EXPECT_TRUE(c->damagedLines.empty());
  EXPECT_EQ(c->tornBytes, 0u);
  ASSERT_EQ(c->reports.size(), kCap);
  std::vector<long> numbers;
  for (auto r : c->reports) numbers.push_back(std::stol(std::string(r.substr(5))));
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
  EXPECT_GE(numbers.back(), maxAcked);
  // Each round may have stored one more report than it acknowledged before its kill.
  EXPECT_LE(numbers.back(), maxAcked + rounds);
  ASSERT_TRUE(store.Load());
  for (const auto& name : filesIn(dir())) EXPECT_FALSE(name.starts_with(".")) << name;
}

}  // namespace
