// The board's plain JSON and TEXT messages, on a pty, with the device-services simulator as the
// RTU's local services.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <stdexcept>

#include "app/local_rpc/local_rpc.h"
#include "app/mcu_ctrl_board/mcu_ctrl_board.h"
#include "app/mcu_ctrl_board/mcu_data.h"
#include "app/mcu_ctrl_board/workstate.h"
#include "tests/app/mcu_ctrl_board/board_peer.h"
#include "tests/support/devsim.h"

using namespace mcu_ctrl_board;
using namespace std::chrono_literals;

namespace {

class ProcJson : public ::testing::Test {
 protected:
  // syncDataDeadline bounds the device-service queries of the answer to "getinfo".
  explicit ProcJson(std::chrono::milliseconds syncDataDeadline = Options{}.syncDataDeadline)
      : board_(withDeadline(boardpeer::Options(tree_, pty_), syncDataDeadline), "0.0.0.1") {}
  static Options withDeadline(Options opts, std::chrono::milliseconds d) {
    opts.syncDataDeadline = d;
    return opts;
  }
  void SetUp() override {
    testsupport::Stubs::Get();
    ASSERT_TRUE(board_->ModuleInit());
  }

  std::optional<std::string> forwarded() {
    auto d = board_->Queues().DataToMqttCh().TryReceive();
    return d ? std::optional(d->text) : std::nullopt;
  }

  // The board sends text; its reply, if any, within a short bound.
  std::optional<std::string> exchange(const std::string& text, std::chrono::milliseconds bound = 10s) {
    pty_.Write(text);
    return pty_.ReadJson(bound);
  }

  testsupport::AppTree tree_;
  boardpeer::BoardPty pty_{tree_.base() + "/tty"};
  boardpeer::Module board_;
};

std::string field(const std::string& json, const std::string& key) {
  std::smatch m;
  std::regex re("\"" + key + "\":\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : "<missing>";
}

}  // namespace

TEST_F(ProcJson, GetinfoIsAnsweredWithTheSyncData) {
  testsupport::DevSim sim({"--net-ok= TRUE ", "--net-type= 有线 ", "--imei=860123456789012",
                           "--iccid=89860000000000000042", "--rssi=-71", "--lat=30.5", "--lon=104.1",
                           "--cameras-hk=0", "--cameras-dh=2"});
  auto reply = exchange(R"({"uart":"getinfo","cmd":"data","ext":{"dtype":"3"}})");
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::regex_match(
      *reply, std::regex(R"re(\{"cmd":"synchronization","ext":\{"sim":"0","proj":"vur-on-drevik","gps":"1",)re"
                         R"re("lat":"30.5","lng":"104.1","dver":"0.0.0.1","net":"0","iccid":"89860000000000000042",)re"
                         R"re("datetime":"\d{14}","csq":"-71","imei":"860123456789012","photo_sta":"0",)re"
                         R"re("link_sta":"1","cpu_tmp":"(\d+\.\d\d|0\.0)"\}\})re")))
      << *reply;
  // A message that asks for the sync data is not forwarded, whatever else it says.
  EXPECT_FALSE(forwarded());
}

TEST_F(ProcJson, SyncDataWithTheServicesDown) {
  auto reply = exchange(R"({"uart":"getinfo"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(field(*reply, "sim"), "1");
  EXPECT_EQ(field(*reply, "net"), "0");
  EXPECT_EQ(field(*reply, "link_sta"), "0");
  EXPECT_EQ(field(*reply, "gps"), "0");
  EXPECT_EQ(field(*reply, "photo_sta"), "1");
  for (const char* key : {"iccid", "imei", "csq", "lat", "lng"}) EXPECT_EQ(field(*reply, key), "") << key;

  board_->WorkStates().Add(WorkStateTakingPhoto);  // a photo under way counts as a camera
  reply = exchange(R"({"uart":"getinfo"})");
  board_->WorkStates().Remove(WorkStateTakingPhoto);
  ASSERT_TRUE(reply);
  EXPECT_EQ(field(*reply, "photo_sta"), "0");
}

TEST_F(ProcJson, NetworkWordsAreTrimmedAndCompared) {
  testsupport::DevSim sim({"--net-ok=false", "--net-type=4G"});
  auto reply = exchange(R"({"uart":"getinfo"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(field(*reply, "net"), "1");
  EXPECT_EQ(field(*reply, "link_sta"), "0");
}

TEST_F(ProcJson, DataReportsAreCheckedKeptAndQueued) {
  const std::string report =
      R"({"cmd":"data","ext":{"dtype":"3","dver":"2.1.7","ts":"1","rcnt":12,"stamp":"20261215120000","x":[1]}})";
  pty_.Write(report);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return board_->Queues().DataToMqttCh().Size() == 1; }));
  EXPECT_EQ(forwarded(), report);  // byte for byte
  MCUData d = board_->Messages().GetMCUData();
  EXPECT_EQ(d.Dver, "2.1.7");
  EXPECT_EQ(d.TS, "1");
  EXPECT_EQ(d.Rcnt, 12);

  // rcnt as a text: still forwarded, not kept.
  const std::string textCount = R"({"cmd":"data","ext":{"dtype":"3","dver":"9.9.9","rcnt":"12"}})";
  pty_.Write(textCount);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return board_->Queues().DataToMqttCh().Size() == 1; }));
  EXPECT_EQ(forwarded(), textCount);
  EXPECT_EQ(board_->Messages().GetMCUData().Dver, "2.1.7");

  struct Case {
    std::string message, reply;
  } cases[] = {
      {R"({"cmd":"data","ext":{"dtype":"03"}})", R"({"error":"非测报灯控制板, 当前类型: 03, 请尽快检修处理"})"},
      {R"({"cmd":"data","ext":{"dtype":3}})",
       R"({"error":"json: cannot unmarshal number into field .ext.dtype of type string"})"},
      {R"({"cmd":"reboot"})", R"({"error":"未知的JSON报文: reboot"})"},
      {R"({"ext":{}})", R"({"error":"未知的JSON报文: "})"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.message), c.reply) << c.message;
  EXPECT_FALSE(forwarded());
}

TEST_F(ProcJson, WarnsAreForwardedAndPhotoRequestsQueued) {
  pty_.Write(R"({"cmd":"warn","ext":{"msg":"lamp fault"}})");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return board_->Queues().DataToMqttCh().Size() == 1; }));

  pty_.Write(R"({"cmd":"takephoto"})");
  EXPECT_EQ(exchange(R"({"cmd":"takephoto"})"), R"({"error":"channel is full"})");
  EXPECT_TRUE(board_->Queues().RequestPhotoCh().TryReceive());
}

TEST_F(ProcJson, UpdateAnnouncementDuringAnUpgradeIsBusy) {
  ASSERT_TRUE(board_->WorkStates().TryAdd(WorkStateUpgrading));
  EXPECT_EQ(exchange(R"({"cmd":"warn","ext":{"msg":"system will update"}})"), R"({"error":"upgrade busy"})");
  board_->WorkStates().Remove(WorkStateUpgrading);
  EXPECT_FALSE(forwarded());  // not forwarded
}

TEST_F(ProcJson, TextMessagesPlayTheirPrompts) {
  pty_.Write("reset.mp3");
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return testsupport::Stubs::Get().Calls().find("voices/reset.wav") != std::string::npos;
  }));
  pty_.Write("reset");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return tree_.CountLog("[warning]: 未知的TEXT报文: reset!") == 1; }));
}

// A position service that takes the connection and never answers.
class SilentService {
 public:
  explicit SilentService(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("silent service: cannot listen");
    }
  }
  ~SilentService() { ::close(fd_); }

 private:
  int fd_;
};

class ProcJsonShortDeadline : public ProcJson {
 protected:
  ProcJsonShortDeadline() : ProcJson(300ms) {}
};

TEST_F(ProcJsonShortDeadline, ASilentServiceHoldsTheLinkOnlyUntilTheDeadline) {
  testsupport::DevSim sim({"--down=gps", "--imei=860123456789012"});
  SilentService gps(local_rpc::kPositionPort);
  const std::string report = R"({"cmd":"data","ext":{"dtype":"3","rcnt":1}})";
  pty_.Write(R"({"uart":"getinfo"})");
  pty_.Write(report);
  auto reply = pty_.ReadJson(30s);
  ASSERT_TRUE(reply);
  // Everything the deadline cut off counts as failed.
  EXPECT_EQ(field(*reply, "gps"), "0");
  EXPECT_EQ(field(*reply, "imei"), "");
  // The report sent meanwhile waited on the line and goes on to the cloud.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return board_->Queues().DataToMqttCh().Size() == 1; }));
  EXPECT_EQ(forwarded(), report);
}
