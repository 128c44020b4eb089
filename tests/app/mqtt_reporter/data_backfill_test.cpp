// The data backfill: reports stored for the backfill server and sent again as "data-history" by
// runs at the start, on every (re)connection and once per interval.
#include "app/mqtt_reporter/data_backfill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/app/mqtt_reporter/reporter_fixture.h"

using namespace std::chrono_literals;
using mqtttest::Broker;
using mqtttest::Listener;
using mqtttest::ServersJSON;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

// Storing needs no server.
TEST(DataBackfill, StoringKeepsTheNewestThousandAndRefusesWhatIsNoReport) {
  testsupport::AppTree tree;
  const std::string file = mqtt_reporter::BackfillFilePath(tree.dirs());
  auto backfill = [&] { return mqtttest::StoredBackfill(file); };
  auto storeBackfill = [&](const std::string& text) {
    std::filesystem::create_directories(tree.base() + "/zelvo_history/data");
    testsupport::WriteFile(file, text);
    std::filesystem::remove(mqtt_reporter::BackfillJournalPath(file));
  };
  const mqtt_reporter::Servers none;
  utils::SafeTime okTime;
  mqtt_reporter::DataBackfill store(core::Background(), none, okTime, {.file = file}, nullptr);
  auto r = &store;

  struct Case {
    const char* data;
    const char* err;  // nullptr: success; "": any error
  };
  for (const Case& c : std::vector<Case>{
           {R"({"cmd":"data"})", "invalid MCU data"},
           {R"({"cmd":"data","ext":null})", "invalid MCU data"},
           {R"({"cmd":"data","ext":{"a":}})", ""},
           {R"({"cmd":1,"ext":{}})", ""},
           {"not json", ""},
           {R"({"cmd":"warn","ext":{"a":1}})", nullptr},
           {R"({"cmd":"Data","ext":{"a":1}})", nullptr},
       }) {
    core::Error err = r->saveZELVOBackfillData(c.data);
    if (!c.err) {
      EXPECT_FALSE(err) << c.data << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.data;
      if (*c.err) {
        EXPECT_EQ(err.Message(), c.err) << c.data;
      }
    }
    EXPECT_EQ(backfill(), "<missing>") << c.data;
  }

  // The first report creates the directory and the file.
  ASSERT_FALSE(r->saveZELVOBackfillData(R"({"cmd":"data","ext": { "n" : 0 } })"));
  EXPECT_EQ(backfill(), R"([{"n":0}])");

  std::string full = "[";
  for (int i = 0; i < 1000; ++i) full += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + "}";
  storeBackfill(full + "]");
  ASSERT_FALSE(r->saveZELVOBackfillData(R"({"cmd":"data","ext":{"n":1000}})"));
  std::string want = "[";
  for (int i = 1; i <= 1000; ++i) want += (i > 1 ? "," : "") + std::string(R"({"n":)") + std::to_string(i) + "}";
  EXPECT_EQ(backfill(), want + "]");

  // A file that cannot be read as a list is moved aside for a look, and storing starts afresh.
  storeBackfill("[{");
  EXPECT_FALSE(r->saveZELVOBackfillData(R"({"cmd":"data","ext":{"n":1}})"));
  EXPECT_EQ(backfill(), R"([{"n":1}])");
  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(tree.base() + "/zelvo_history/data")) {
    if (e.path().filename().string().starts_with("backfill.json.corrupt-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadFile(aside[0]), "[{");
  EXPECT_EQ(tree.CountLog("[Reporter] 补录数据文件 " + file + " 无法解析, 已移至 " + aside[0]), 1u);
}

// Runs of a reporter's backfill server against a real broker.
class DataBackfillRuns : public mqtttest::Reporter {};

TEST_F(DataBackfillRuns, RunSendsEveryStoredReportInOrderAndEmptiesTheList) {
  Broker a;
  Listener la(a.port());
  const std::vector<std::string> stored = {R"({"n":1})", R"({"n":2,"s":"温度"})", R"([3])"};
  storeBackfill("[" + stored[0] + "," + stored[1] + "," + stored[2] + "]");
  const std::string interrupted = tree_.base() + "/zelvo_history/data/.backfill.json.tmp-42";
  testsupport::WriteFile(interrupted, "[{\"n\":");  // left by a write a kill cut short
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}});
  EXPECT_FALSE(testsupport::Exists(interrupted));

  // A run started before the connection may end empty before the one that sends.
  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] MQTT服务器 A --数据补录结束--, 上传条数: 3, 错误信息: <nil>"); },
                        30s))
      << tree_.Log();
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A ++数据补录开始++"));
  EXPECT_EQ(backfill(), "[]");
  ASSERT_TRUE(WaitUntil([&] { return la.On(pub("/a")).size() == 3; })) << tree_.Log();
  EXPECT_EQ(la.On(pub("/a")), (std::vector<std::string>{history(stored[0]), history(stored[1]), history(stored[2])}));
  EXPECT_TRUE(logged(R"([Reporter] 向MQTT服务器补报数据: {"cmd":"data-history","ext":{"n":1}} -> A 成功)"));
  EXPECT_GT(reporter()->DataReportOKTime().Get(), std::chrono::system_clock::time_point{});

  // The next run finds nothing.
  auto [sent, err] = reporter()->Backfill().reportZELVOBackfillData();
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(backfill(), "[]");
  EXPECT_EQ(la.On(pub("/a")).size(), 3u);
}

TEST_F(DataBackfillRuns, ABrokerDownForSeveralPeriodsGetsEachStoredReportOnce) {
  Broker a;
  Listener la(a.port());
  a.Stop();
  const std::vector<std::string> stored = {R"({"n":1})", R"({"n":2})", R"({"n":3})"};
  storeBackfill("[" + stored[0] + "," + stored[1] + "," + stored[2] + "]");
  auto opts = options();
  opts.backfillInterval = 300ms;
  startWith(ServersJSON({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}}), opts);

  // Each new period ends the run still waiting for the broker and starts the next one.
  ASSERT_TRUE(WaitUntil([&] { return tree_.CountLog("--数据补录结束--, 上传条数: 0, 错误信息: context canceled") >= 3; }))
      << tree_.Log();
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return backfill() == "[]"; }, 30s)) << tree_.Log();
  // A few more periods: nothing is left to send twice.
  const size_t runs = tree_.CountLog("++数据补录开始++");
  ASSERT_TRUE(WaitUntil([&] { return tree_.CountLog("++数据补录开始++") >= runs + 3; }));
  for (const auto& ext : stored) {
    EXPECT_EQ(tree_.CountLog("补报数据: " + history(ext) + " -> A 成功"), 1u) << ext << tree_.Log();
  }
  ASSERT_TRUE(WaitUntil([&] { return la.Ready(); }, 30s));
  for (const auto& ext : stored) {
    const auto got = la.On(pub("/a"));
    EXPECT_LE(std::count(got.begin(), got.end(), history(ext)), 1) << ext;
  }
}

TEST_F(DataBackfillRuns, ReportsMissedDuringAnOutageGoOutAsSoonAsTheBrokerIsBack) {
  Broker a;
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}});  // next run: a day later
  ASSERT_TRUE(WaitUntil([&] { return logged("--数据补录结束--, 上传条数: 0, 错误信息: <nil>"); }, 30s)) << tree_.Log();
  ASSERT_TRUE(WaitUntil([&] { return reporter()->Clients().at("A")->IsConnected(); }, 30s));
  a.Stop();
  feed(R"({"cmd":"data","ext":{"rcnt":5}})");
  ASSERT_TRUE(WaitUntil([&] { return backfill() == R"([{"rcnt":5}])"; }, 30s)) << tree_.Log();
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return backfill() == "[]"; }, 30s)) << tree_.Log();
  // The listener may still be reconnecting itself: the broker's acknowledgement is in the log.
  EXPECT_EQ(tree_.CountLog("补报数据: " + history(R"({"rcnt":5})") + " -> A 成功"), 1u);
}

// A link silent for less than the keep-alive never drops, so no reconnection starts a run: the first
// successful publish after a stored failure does.
TEST_F(DataBackfillRuns, WhatASilentLinkMadeStoreGoesOutWithTheNextSuccessfulPublish) {
  Broker a;
  Listener la(a.port());
  auto opts = options();
  opts.publishTimeout = 2s;  // how long the publish into the silence takes to fail
  startWith(ServersJSON({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}}), opts);
  ASSERT_TRUE(WaitUntil([&] { return logged("MQTT服务器 A 连接成功"); }, 30s)) << tree_.Log();
  feed(R"({"cmd":"data","ext":{"rcnt":1}})");
  ASSERT_TRUE(WaitUntil([&] { return logged(R"({"cmd":"data","ext":{"rcnt":1}} -> A 成功)"); }, 30s)) << tree_.Log();

  a.Pause();
  feed(R"({"cmd":"data","ext":{"rcnt":2}})");
  ASSERT_TRUE(WaitUntil([&] { return backfill() == R"([{"rcnt":2}])"; }, 30s)) << tree_.Log();
  a.Resume();
  feed(R"({"cmd":"data","ext":{"rcnt":3}})");
  ASSERT_TRUE(WaitUntil([&] { return logged("补报数据: " + history(R"({"rcnt":2})") + " -> A 成功"); }, 30s)) << tree_.Log();
  EXPECT_TRUE(WaitUntil([&] { return backfill() == "[]"; }));
  EXPECT_EQ(tree_.CountLog("MQTT服务器 A 连接成功"), 1u);  // no reconnection started it
}

TEST_F(DataBackfillRuns, ADisabledBackfillServerSendsNothing) {
  storeBackfill(R"([{"n":1},{"n":2}])");
  start({{.name = "A", .enable = false, .dataBackfill = true, .port = testsupport::FreePort(), .prefix = "/a"}});
  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] MQTT服务器 A --数据补录结束--, 上传条数: 0, 错误信息: <nil>"); }));
  auto [sent, err] = reporter()->Backfill().reportZELVOBackfillData();
  EXPECT_EQ(sent, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(backfill(), R"([{"n":1},{"n":2}])");
}

TEST_F(DataBackfillRuns, RunStopsAtTheFirstFailedPublishAndKeepsTheRestInOrder) {
  // A client sending a packet above 512 bytes is dropped.
  Broker a({.maxPacketSize = 512});
  Listener la(a.port());
  // The third report is too big for the broker, which drops the connection on it.
  const std::string big = R"({"n":3,"pad":")" + std::string(600, 'x') + R"("})";
  storeBackfill(R"([{"n":1},{"n":2},)" + big + R"(,{"n":4},{"n":5}])");
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a"}});

  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] MQTT服务器 A --数据补录结束--, 上传条数: 2, 错误信息: <nil>"); },
                        30s))
      << tree_.Log();
  EXPECT_TRUE(logged(R"([Reporter] 向MQTT服务器补报数据: {"cmd":"data-history","ext":{"n":3,"pad":"xxx)"));
  EXPECT_EQ(tree_.CountLog("补报数据: "), 3u);
  EXPECT_EQ(backfill(), "[" + big + R"(,{"n":4},{"n":5}])");
  ASSERT_TRUE(WaitUntil([&] { return la.On(pub("/a")).size() == 2; }));
  EXPECT_EQ(la.On(pub("/a")), (std::vector<std::string>{history(R"({"n":1})"), history(R"({"n":2})")}));
}

// Reports {"n":from}, {"n":from+1}, ...
std::vector<std::string> numbered(int count, int from = 0) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(R"({"n":)" + std::to_string(from + i) + "}");
  return out;
}

std::string asArray(const std::vector<std::string>& reports, size_t from = 0) {
  std::string out = "[";
  for (size_t i = from; i < reports.size(); ++i) out += (i > from ? "," : "") + reports[i];
  return out + "]";
}

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

// Timings are checked from below only (the wait and the gaps are the least a run takes), counted
// from before the reporter starts; the upper bounds leave the slack of a loaded host.
TEST_F(DataBackfillRuns, APacedReplayStartsWithinItsDelayBoundAndKeepsItsRate) {
  Broker a;
  Listener la(a.port());
  struct Case {
    std::string replay;
    int reports;
    int runs;
    double startDelayMax, rate;  // as in replay; rate 0: not given
  };
  const Case cases[] = {
      {R"({"startDelayMax":2})", 1, 4, 2, 0},
      {R"({"rate":20})", 10, 1, 0, 20},
      {R"({"startDelayMax":0.3,"rate":2.5})", 3, 1, 0.3, 2.5},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.replay);
    const std::string prefix = "/p" + std::to_string(i);
    const auto gaps = seconds(c.rate > 0 ? (c.reports - 1) / c.rate : 0);
    std::vector<std::string> want;
    std::chrono::duration<double> latestStart{0};
    for (int run = 0; run < c.runs; ++run) {
      const auto reports = numbered(c.reports, run * 100);
      storeBackfill(asArray(reports));
      for (const auto& r : reports) want.push_back(history(r));
      const auto t0 = std::chrono::steady_clock::now();
      start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = prefix, .replay = c.replay}});
      const size_t before = want.size() - reports.size();
      ASSERT_TRUE(WaitUntil([&] { return la.On(pub(prefix)).size() > before; }, 60s)) << tree_.Log();
      const std::chrono::duration<double> first = std::chrono::steady_clock::now() - t0;
      EXPECT_LT(first, seconds(c.startDelayMax) + 20s);
      latestStart = std::max(latestStart, first);
      ASSERT_TRUE(WaitUntil([&] { return la.On(pub(prefix)).size() >= want.size(); }, 60s)) << tree_.Log();
      EXPECT_GE(std::chrono::steady_clock::now() - t0, gaps);
      ASSERT_TRUE(WaitUntil([&] { return backfill() == "[]"; }));
      reporter_->ModuleExit();
      reporter_.reset();
    }
    // A delay that is always 0 spreads nothing: four draws from [0, 2 s] all below 0.3 s are rare.
    if (c.runs > 1) {
      EXPECT_GE(latestStart, seconds(0.15 * c.startDelayMax));
    }
    EXPECT_EQ(la.On(pub(prefix)), want);
  }
}

// A report the board's queue dropped is stored before the next live one goes out: neither waits
// for the paced replay, and the stored one is replayed after the rest, once. It is larger than the
// store's file, so that storing it rewrites the file under the paused run.
TEST_F(DataBackfillRuns, LiveReportsGoOutBetweenPacedReplayedOnes) {
  Broker a;
  Listener la(a.port());
  const auto stored = numbered(12);
  storeBackfill(asArray(stored));
  start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = "/a", .replay = R"({"rate":2})"}});
  ASSERT_TRUE(WaitUntil([&] { return !la.On(pub("/a")).empty(); }, 30s)) << tree_.Log();

  const std::string dropped = R"({"dropped":")" + std::string(300, 'x') + R"("})", live = R"({"cmd":"data","ext":{"live":1}})";
  reporter()->KeepDroppedData(mcu_ctrl_board::BoardData::Parse(R"({"cmd":"data","ext":)" + dropped + "}").value());
  feed(live);
  // The run that sends them all: a run started before the connection may have ended empty first.
  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] MQTT服务器 A --数据补录结束--, 上传条数: 13, 错误信息: <nil>"); },
                        60s))
      << tree_.Log();
  EXPECT_EQ(backfill(), "[]");

  std::vector<std::string> want;
  for (const auto& r : stored) want.push_back(history(r));
  want.push_back(history(dropped));
  ASSERT_TRUE(WaitUntil([&] { return la.On(pub("/a")).size() >= want.size() + 1; }, 30s));
  auto got = la.On(pub("/a"));
  const auto liveAt = std::find(got.begin(), got.end(), live);
  ASSERT_NE(liveAt, got.end());
  EXPECT_LT(liveAt, std::find(got.begin(), got.end(), want[stored.size() - 1])) << "the live report waited";
  got.erase(liveAt);
  EXPECT_EQ(got, want);
}

// Whether the run waits for its start or between two messages, the stop ends it at once and the
// store keeps exactly what did not go out; the next start sends that, and only that.
TEST_F(DataBackfillRuns, AStopInAPacedReplayKeepsWhatIsLeftForTheNextStart) {
  Broker a;
  Listener la(a.port());
  struct Case {
    std::string replay;
    size_t sentBeforeStop;
  };
  const Case cases[] = {
      {R"({"startDelayMax":3600})", 0},
      {R"({"rate":10})", 22},  // past the first progress mark
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.replay);
    const std::string prefix = "/s" + std::to_string(i);
    const auto stored = numbered(40, static_cast<int>(i) * 100);
    storeBackfill(asArray(stored));
    start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = prefix, .replay = c.replay}});
    ASSERT_TRUE(WaitUntil([&] { return reporter()->Clients().at("A")->IsConnected(); }, 30s));
    ASSERT_TRUE(WaitUntil([&] { return la.On(pub(prefix)).size() >= c.sentBeforeStop; }, 30s)) << tree_.Log();

    const auto t0 = std::chrono::steady_clock::now();
    reporter_->ModuleExit();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    reporter_.reset();

    const std::string left = backfill();
    size_t from = 0;
    while (from <= stored.size() && left != asArray(stored, from)) ++from;
    ASSERT_LE(from, stored.size()) << left;
    EXPECT_GE(from, c.sentBeforeStop);
    std::vector<std::string> want;
    for (size_t k = 0; k < from; ++k) want.push_back(history(stored[k]));
    ASSERT_TRUE(WaitUntil([&] { return la.On(pub(prefix)).size() >= from; }, 30s));
    EXPECT_EQ(la.On(pub(prefix)), want);

    start({{.name = "A", .dataBackfill = true, .port = a.port(), .prefix = prefix}});
    ASSERT_TRUE(WaitUntil([&] { return backfill() == "[]"; }, 30s)) << tree_.Log();
    for (size_t k = from; k < stored.size(); ++k) want.push_back(history(stored[k]));
    ASSERT_TRUE(WaitUntil([&] { return la.On(pub(prefix)).size() >= want.size(); }, 30s));
    EXPECT_EQ(la.On(pub(prefix)), want);
    reporter_->ModuleExit();
    reporter_.reset();
  }
}

}  // namespace
