// Photos: the camera of the device-services simulator, image servers on pyftpdlib.
#include "app/mqtt_reporter/photo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <regex>

#include "app/local_rpc/local_rpc.h"
#include "tests/app/mqtt_reporter/reporter_fixture.h"
#include "tests/rtu_linux_modules/utils/ftpclient/ftpd.h"

using namespace std::chrono_literals;
using mqtttest::kIMEI;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

TEST(PhotoFileName, IsTheIdentityAndTheLocalStartTime) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 31;
  tm.tm_hour = 23;
  tm.tm_min = 59;
  tm.tm_sec = 58;
  tm.tm_isdst = -1;
  const auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(mqtt_reporter::PhotoFileName(kIMEI, t).value(), kIMEI + "-20250131-235958.jpg");
  // What the modem reports must not lead the photo out of its directory.
  for (const char* id : {"", "..", "../x", "a/b", ".hidden"}) {
    EXPECT_FALSE(mqtt_reporter::PhotoFileName(id, t).ok()) << id;
  }
}

// The photo side: the camera of the device-services simulator, image servers on pyftpdlib.
class Photos : public mqtttest::Reporter {
 protected:
  Photos() { ftp_.Start(); }
  std::string camImg() const { return tree_.base() + "/cam_img"; }
  std::vector<std::string> photos(const std::string& dir) const {
    std::vector<std::string> names;
    if (!testsupport::Exists(dir)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> onServer() const { return photos(ftpRoot_.path() + "/" + kIMEI); }
  // One image server, in servers.json's words.
  std::string imag(const std::string& name, bool backfill, const std::string& password = "pw",
                   const std::string& scheme = "ftp", const std::string& dir = "/${id}") const {
    return R"({"enable":true,"name":")" + name + R"(","imagBackfill":)" + (backfill ? "true" : "false") +
           R"(,"putUrl":")" + scheme + "://u:" + password + "@" + ftp_.Host() + dir + R"("})";
  }
  void startWith(const std::string& imagServers) {
    start({{.name = "A", .dataBackfill = true, .port = testsupport::FreePort(), .prefix = "/a"}}, imagServers);
  }
  // n photos in cam_img, one second apart in age, the last one newest.
  void storePhotos(int n, const std::string& prefix = "old-") const {
    std::filesystem::create_directories(camImg());
    const auto now = std::filesystem::file_time_type::clock::now();
    for (int i = 0; i < n; ++i) {
      const std::string p = fmt::format("{}/{}{:04}.jpg", camImg(), prefix, i);
      testsupport::WriteFile(p, "photo " + std::to_string(i));
      std::filesystem::last_write_time(p, now - std::chrono::seconds(n - i));
    }
  }
  void request() { ASSERT_TRUE(photoRequests_.Send(core::Background(), {})); }

  testsupport::TempDir ftpRoot_;
  ftptest::PyServer ftp_{"ftpd.py", {ftpRoot_.path(), "u", "pw"}};
};

TEST_F(Photos, ATakenPhotoReachesTheImageServerByteForByteAndLeavesTheDevice) {
  startWith("[" + imag("F", true) + "]");
  const auto before = std::chrono::system_clock::now();
  request();
  ASSERT_TRUE(WaitUntil([&] { return logged("[Reporter] 向图片服务器上传照片 "); }, 30s)) << tree_.Log();
  ASSERT_TRUE(WaitUntil([&] { return logged("-> F 成功, 耗时: "); }, 30s)) << tree_.Log();

  const auto names = onServer();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(kIMEI + R"(-\d{8}-\d{6}\.jpg)"))) << names[0];
  EXPECT_TRUE(logged("[Reporter] 拍照完成, 输出到本地文件: " + camImg() + "/" + names[0] + ", 耗时: "));
  // The simulated camera writes the same picture every time.
  ASSERT_TRUE(local_rpc::TakePhoto(core::Background(), tree_.base() + "/ref.jpg"));
  EXPECT_EQ(ReadFile(ftpRoot_.path() + "/" + kIMEI + "/" + names[0]), ReadFile(tree_.base() + "/ref.jpg"));
  ASSERT_TRUE(WaitUntil([&] { return photos(camImg()).empty(); }));
  EXPECT_GE(reporter()->PhotoUploadOKTime().Get(), before);
  EXPECT_FALSE(workStates_.Has(mcu_ctrl_board::WorkStateTakingPhoto));
  // The prompts play on tasks of their own, in no fixed order.
  for (const char* prompt : {"/voices/takephoto.wav", "/voices/takephotodone.wav", "/voices/pus.wav"}) {
    EXPECT_TRUE(WaitUntil([&] { return testsupport::Stubs::Get().Calls().find(prompt) != std::string::npos; })) << prompt;
  }
}

TEST_F(Photos, AFailedUploadKeepsThePhotoOnlyForABackfillServer) {
  struct Case {
    std::string servers;
    bool kept;
  } cases[] = {
      {"[" + imag("F", true, "wrong") + "]", true},
      {"[" + imag("F", false, "wrong") + "]", false},
      // Neither another scheme nor a URL that does not parse marks the photo.
      {"[" + imag("F", true, "pw", "sftp") + R"(,{"enable":true,"name":"G","imagBackfill":false,"putUrl":"ftp://h:x/"}])",
       false},
  };
  for (const auto& c : cases) {
    const size_t failures = tree_.CountLog(" -> F 失败: ");
    startWith(c.servers);
    request();
    // The pass over the servers has ended once the failed photo is marked or gone.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto left = photos(camImg());
          return tree_.CountLog(" -> F 失败: ") > failures && left.size() == (c.kept ? 1u : 0u) &&
                 (left.empty() || left[0].starts_with("history-"));
        },
        60s))
        << tree_.Log();
    reporter_->ModuleExit();
    const auto left = photos(camImg());
    if (c.kept) {
      ASSERT_EQ(left.size(), 1u) << c.servers;
      EXPECT_TRUE(left[0].starts_with("history-" + kIMEI + "-")) << left[0];
    } else {
      EXPECT_TRUE(left.empty()) << c.servers << tree_.Log();
    }
    EXPECT_TRUE(onServer().empty());
    reporter_.reset();
    std::filesystem::remove_all(camImg());
    std::filesystem::create_directories(camImg());
  }
  EXPECT_EQ(tree_.CountLog(" -> F 失败: 不支持的上传协议 sftp!!"), 1u);
  EXPECT_EQ(tree_.CountLog(" -> G 失败: "), 1u);
}

TEST_F(Photos, ThePhotoBackfillUploadsTheTenNewestAndDeletesThem) {
  storePhotos(24);
  storePhotos(1, "history-");  // marked and newest
  startWith("[" + imag("F", false) + "]");
  ASSERT_TRUE(WaitUntil([&] { return logged("--照片补录结束--"); }, 60s)) << tree_.Log();
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A ++照片补录开始++"));
  EXPECT_TRUE(logged("[Reporter] MQTT服务器 A --照片补录结束--, 处理张数: 10, 错误信息: <nil>")) << tree_.Log();
  std::vector<std::string> want = {"history-0000.jpg"};
  for (int i = 15; i < 24; ++i) want.push_back(fmt::format("history-old-{:04}.jpg", i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(onServer(), want);
  EXPECT_EQ(photos(camImg()).size(), 15u);
  EXPECT_EQ(tree_.CountLog("[Reporter] 开始 向图片服务器补录照片: "), 10u);
}

// A stop keeps every photo that an enabled image server has not received, whether its transfer
// was cut or it still waited for its turn, and whether the upload was fresh or a backfill; the next
// start sends them whole, continuing what reached the server. No server here asks for backfill.
TEST_F(Photos, AStopKeepsEveryPhotoAServerHasNotReceivedForTheNextStart) {
  std::filesystem::create_directories(ftpRoot_.path() + "/g");
  const std::string servers = "[" + imag("F", false) + "," + imag("G", false, "pw", "ftp", "/g/${id}") + "]";
  ASSERT_TRUE(local_rpc::TakePhoto(core::Background(), tree_.base() + "/ref.jpg"));
  const std::string photo = ReadFile(tree_.base() + "/ref.jpg");  // the simulated camera's only picture
  auto remoteSize = [&](const std::string& name) {
    std::error_code ec;
    auto n = std::filesystem::file_size(ftpRoot_.path() + "/" + kIMEI + "/" + name, ec);
    return ec ? -1 : int64_t(n);
  };
  auto restartFtp = [&](const std::vector<std::string>& rate) {
    ftp_.Kill();
    ftp_.Start(rate);
  };

  // A slowed upload of the first photo, the second one behind it.
  restartFtp({"10"});  // bytes a second: a photo takes many seconds
  startWith(servers);
  request();
  std::string first;
  ASSERT_TRUE(WaitUntil([&] {
    const auto on = onServer();
    if (on.size() != 1) return false;
    first = on[0];
    return remoteSize(first) > 0;
  }, 30s)) << tree_.Log();
  // Another second, another name.
  ASSERT_TRUE(WaitUntil([&] { return mqtt_reporter::PhotoFileName(kIMEI, std::chrono::system_clock::now()).value() != first; }));
  request();
  ASSERT_TRUE(WaitUntil([&] { return tree_.CountLog("[Reporter] 拍照完成") == 2u; })) << tree_.Log();
  std::string second;
  for (const auto& name : photos(camImg())) {
    if (name != first) second = name;
  }
  ASSERT_FALSE(second.empty());
  reporter_->ModuleExit();
  EXPECT_LT(remoteSize(first), int64_t(photo.size()));  // cut midway
  EXPECT_EQ(photos(camImg()), (std::vector<std::string>{"history-" + first, "history-" + second}));
  EXPECT_EQ(tree_.CountLog("[Reporter] 程序停止, 照片未送达全部图片服务器, 保留待补录: " + camImg() + "/history-"), 2u)
      << tree_.Log();
  reporter_.reset();

  // The next start's photo backfill, slowed as well and cut in its first upload (the newest photo).
  restartFtp({"10"});  // bytes a second: a photo takes many seconds
  startWith(servers);
  ASSERT_TRUE(WaitUntil([&] { return remoteSize("history-" + second) > 0; }, 30s)) << tree_.Log();
  reporter_->ModuleExit();
  const int64_t partial = remoteSize("history-" + second);
  EXPECT_LT(partial, int64_t(photo.size()));
  EXPECT_EQ(photos(camImg()), (std::vector<std::string>{"history-" + first, "history-" + second}));
  reporter_.reset();

  // At full speed both photos reach both servers whole, the cut one continued where it stopped.
  restartFtp({});
  startWith(servers);
  ASSERT_TRUE(WaitUntil([&] { return logged("--照片补录结束--, 处理张数: 2, 错误信息: <nil>"); }, 60s)) << tree_.Log();
  EXPECT_TRUE(photos(camImg()).empty());
  for (const std::string& dir : {kIMEI, "g/" + kIMEI}) {
    for (const auto& name : {first, second}) {
      SCOPED_TRACE(dir + "/history-" + name);
      EXPECT_EQ(testsupport::SizeAndDigest(ReadFile(ftpRoot_.path() + "/" + dir + "/history-" + name)),
                testsupport::SizeAndDigest(photo));
    }
  }
  const std::string before = ftptest::CommandsBefore(ftp_.LastLog(), "STOR /" + kIMEI + "/history-" + second);
  EXPECT_NE(before.find("<- REST " + std::to_string(partial)), std::string::npos) << before;
}

TEST_F(Photos, ACaptureFirstPrunesToAThousandAndACameraErrorUploadsNothing) {
  storePhotos(1001);
  // No backfill server: no photo backfill run takes photos away meanwhile.
  start({{.name = "A", .port = testsupport::FreePort(), .prefix = "/a"}});
  ASSERT_TRUE(reporter()->Photos().takePhotoAndUploadToImagServers());
  // No image server: the new photo goes as well once its upload pass is over.
  ASSERT_TRUE(WaitUntil([&] { return photos(camImg()).size() == 1000u; }));
  const auto left = photos(camImg());
  EXPECT_EQ(left.front(), "old-0001.jpg");
  EXPECT_FALSE(logged("开始 向图片服务器上传照片"));

  devices_.reset();
  devices_.emplace(std::vector<std::string>{"--imei", kIMEI, "--rpc-error", "core.takePhoto"});
  EXPECT_FALSE(reporter()->Photos().takePhotoAndUploadToImagServers());
  EXPECT_EQ(tree_.CountLog("[Reporter] 拍照失败: "), 1u) << tree_.Log();
  EXPECT_EQ(tree_.CountLog("core.takePhoto failed (simulated)"), 1u) << tree_.Log();
  EXPECT_FALSE(workStates_.Has(mcu_ctrl_board::WorkStateTakingPhoto));
}

}  // namespace
