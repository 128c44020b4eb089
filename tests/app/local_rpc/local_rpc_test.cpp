#include "app/local_rpc/local_rpc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "tests/support/devsim.h"

namespace local_rpc {
namespace {

using namespace std::chrono_literals;

using testsupport::DevSim;

TEST(LocalRPC, ReadsTheServicesTextsAsWritten) {
  DevSim sim({"--net-ok= TRUE ", "--net-type=有线", "--imei=860123456789012", "--iccid=89860000000000000042",
              "--rssi=-71", "--lat=30.5728", "--lon=104.0668", "--cameras-hk= 3 ", "--cameras-dh=none"});

  auto net = GetNetworkInfo(core::Background());
  ASSERT_TRUE(net.ok()) << net.error().Message();
  EXPECT_EQ(net->Status, " TRUE ");
  EXPECT_EQ(net->Type, "有线");
  EXPECT_EQ(net->IMEI, "860123456789012");
  EXPECT_EQ(net->ICCID, "89860000000000000042");
  EXPECT_EQ(net->RSSI, "-71");

  auto pos = GetGpsPosition(core::Background());
  ASSERT_TRUE(pos.ok()) << pos.error().Message();
  EXPECT_EQ(pos->Lat, "30.5728");
  EXPECT_EQ(pos->Lon, "104.0668");

  auto cams = GetCameraCount(core::Background());
  ASSERT_TRUE(cams.ok()) << cams.error().Message();
  EXPECT_EQ(cams->HK, 3);
  EXPECT_EQ(cams->DH, 0);

  // The params as the services expect them.
  const std::string log = sim.Log();
  EXPECT_NE(log.find(R"("method":"core.getSupportedCameraCount","params":{"type":"hk"})"), std::string::npos);
  EXPECT_NE(log.find(R"("method":"core.getSupportedCameraCount","params":{"type":"dh"})"), std::string::npos);
  EXPECT_EQ(log.find(R"("method":"core.getNetStatus","params")"), std::string::npos);
}

TEST(LocalRPC, TakePhotoHasTheCameraWriteAJPEG) {
  DevSim sim;
  testsupport::TempDir dir;
  const std::string path = dir / "20240501120000.jpg";

  auto r = TakePhoto(core::Background(), path);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ImgWidth, 64u);
  EXPECT_EQ(r->ImgHeight, 48u);
  EXPECT_FALSE(r->CamModelName.empty());
  EXPECT_GT(r->ImgExposureTime, 0);

  const std::string jpeg = testsupport::ReadFile(path);
  ASSERT_GT(jpeg.size(), 4u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  EXPECT_NE(sim.Log().find(R"("params":{"format":"jpg","timeoutMs":"300","outFilename":")" + path + "\"}"),
            std::string::npos);
}

TEST(LocalRPC, FailuresComeBackAsTheCallersSeeThem) {
  using Call = std::function<core::Error()>;
  const Call net = [] { return GetNetworkInfo(core::Background()).error(); };
  const Call cams = [] { return GetCameraCount(core::Background()).error(); };
  const Call photo = [] { return TakePhoto(core::Background(), "/nonexistent-dir/x.jpg").error(); };
  struct Case {
    std::vector<std::string> args;
    Call call;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {{"--wrong-types=core.getSupportedCameraCount", "--cameras-hk=2"}, cams,
            "json: cannot unmarshal number into value of type string"},
           {{"--wrong-types=core.getModemInfo"}, net,
            "json: cannot unmarshal number into field ModemInfo.imei of type string"},
           {{"--rpc-error=core.takePhoto"}, photo, "core.takePhoto failed (simulated)"},
           {{}, photo, "write photo: "},
       }) {
    DevSim sim(tc.args);
    auto err = tc.call();
    ASSERT_TRUE(err) << tc.want;
    EXPECT_TRUE(err.Message().starts_with(tc.want)) << err.Message();
  }
}

TEST(LocalRPC, NetworkInfoStopsAtTheFirstFailure) {
  {
    DevSim sim({"--rpc-error=core.getNetStatus"});
    EXPECT_EQ(GetNetworkInfo(core::Background()).error().Message(), "core.getNetStatus failed (simulated)");
    EXPECT_NE(sim.Log().find("core.getNetStatus"), std::string::npos);
    EXPECT_EQ(sim.Log().find("core.getModemInfo"), std::string::npos);
  }
  {
    DevSim sim({"--down=7000"});
    auto err = GetNetworkInfo(core::Background()).error();
    EXPECT_TRUE(err.Message().starts_with(R"(http request: Post "http://127.0.0.1:7000/rpc": )")) << err.Message();
    // The other services still answer.
    EXPECT_TRUE(GetGpsPosition(core::Background()).ok());
  }
}

TEST(LocalRPC, SlowServiceHoldsTheCallerUntilItsContextEnds) {
  DevSim sim({"--slow-ms=600000"});
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
  auto pos = GetGpsPosition(ctx);
  cancel();
  ASSERT_FALSE(pos.ok());
  EXPECT_TRUE(core::Is(pos.error(), core::ErrDeadlineExceeded)) << pos.error().Message();
}

TEST(LocalRPC, CallRPCResultWithoutARecord) {
  DevSim sim;
  EXPECT_FALSE(CallRPCResult(core::Background(), kCameraPort, "ping", {}, nullptr));
  EXPECT_EQ(CallRPCResult(core::Background(), kCameraPort, "core.getNetStatus", {}, nullptr).Message(),
            "Method not found");
}

}  // namespace
}  // namespace local_rpc
