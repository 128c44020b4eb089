#include "rtu_linux_modules/ymodem/block.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace ymodem;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Block, CrcIsXmodem) {
  EXPECT_EQ(Crc16(bytes("123456789")), 0x31C3);  // the CRC-16/XMODEM check value
  EXPECT_EQ(Crc16({}), 0);
}

TEST(Block, HeaderCarriesNameAndSize) {
  struct Case {
    std::string name;
    uint64_t size;
    std::string expect;  // up to the NUL padding
  } cases[] = {
      {"MCUUpgrade.rbl", 2500, std::string("MCUUpgrade.rbl\0" "2500", 19)},
      {"", 0, std::string("\0" "0", 2)},
      {std::string(80, 'n'), 4294967296ull, std::string(63, 'n') + std::string("\0" "4294967296", 11)},
  };
  for (const Case& c : cases) {
    const auto data = HeaderData(c.name, c.size);
    const std::string got(data.begin(), data.end());
    EXPECT_EQ(got, c.expect + std::string(128 - c.expect.size(), '\0')) << c.name;
  }
}

}  // namespace
