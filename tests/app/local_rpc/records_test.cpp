#include "app/local_rpc/records.h"

#include <gtest/gtest.h>

#include "app/local_rpc/local_rpc.h"

namespace local_rpc {
namespace {

TEST(LocalRPCRecords, DecodeIsLenient) {
  NetStatus st;
  ASSERT_FALSE(Decode(R"({"net_ok":" TRUE ","NET_TYPE":"有线","other":[1,{"x":2}]})", st));
  EXPECT_EQ(st.Status, " TRUE ");
  EXPECT_EQ(st.Type, "有线");

  ModemInfo modem;
  ASSERT_FALSE(Decode(R"({"imei":"860001","rssi":null})", modem));
  EXPECT_EQ(modem.IMEI, "860001");
  EXPECT_EQ(modem.ICCID, "");
  EXPECT_EQ(modem.RSSI, "");

  GpsPosition pos;
  ASSERT_FALSE(Decode("null", pos));
  EXPECT_EQ(pos.Lat, "");
}

TEST(LocalRPCRecords, WrongJSONTypesFailWithTheDecoderText) {
  struct Case {
    std::string raw;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {R"({"net_ok":true,"net_type":"4G"})", "json: cannot unmarshal bool into field NetStatus.net_ok of type string"},
           {R"(["true"])", "json: cannot unmarshal array into value of type local_rpc.NetStatus"},
           {"", "unexpected end of JSON input"},
       }) {
    NetStatus st;
    EXPECT_EQ(Decode(tc.raw, st).Message(), tc.want) << tc.raw;
  }
  GpsPosition pos;
  EXPECT_EQ(Decode(R"({"lat":30.5,"lon":"104.1"})", pos).Message(),
            "json: cannot unmarshal number into field GpsPosition.lat of type string");
}

TEST(LocalRPCRecords, PhotoResultComesUnderMark) {
  TakePhotoResult r;
  ASSERT_FALSE(DecodeMarked(R"({"mark":{"CamModelName":"DS-2","camserialnum":"S1","ImgExposureTime":12.5,)"
                            R"("ImgWidth":1920,"ImgHeight":1080,"Extra":"x"},"path":"/x"})",
                            r));
  EXPECT_EQ(r, (TakePhotoResult{"DS-2", "S1", 12.5, 1920, 1080}));

  TakePhotoResult none;
  ASSERT_FALSE(DecodeMarked(R"({"ok":true})", none));
  EXPECT_EQ(none, TakePhotoResult{});

  TakePhotoResult bad;
  EXPECT_EQ(DecodeMarked(R"({"mark":{"ImgWidth":"1920"}})", bad).Message(),
            "json: cannot unmarshal string into field TakePhotoResult.ImgWidth of type uint64");
  EXPECT_TRUE(DecodeMarked(R"({"mark":{"ImgHeight":-1}})", bad).Message().starts_with("json: cannot unmarshal number -1"));
  EXPECT_EQ(DecodeMarked(R"({"mark":"none"})", bad).Message(),
            "json: cannot unmarshal string into value of type local_rpc.TakePhotoResult");
}

TEST(LocalRPCRecords, CountTextIsReadLikeAnInteger) {
  struct Case {
    const char* text;
    int want;
  };
  for (const auto& tc : std::vector<Case>{{" 3 ", 3}, {"\t2\n", 2}, {"+4", 4}, {"-1", -1}, {"0", 0}, {"", 0},
                                          {"none", 0}, {"3x", 0}, {"1.5", 0}, {"+-1", 0}, {"99999999999", 0}}) {
    EXPECT_EQ(ParseCount(tc.text), tc.want) << '"' << tc.text << '"';
  }
}

}  // namespace
}  // namespace local_rpc
