#include "rtu_linux_modules/ymodem/block.h"

#include <algorithm>
#include <charconv>

namespace ymodem {

uint16_t Crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0;
  for (uint8_t b : data) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::vector<uint8_t> MakeBlock(uint8_t number, std::span<const uint8_t> data) {
  std::vector<uint8_t> block;
  block.reserve(data.size() + 5);
  block.push_back(data.size() == kHeaderSize ? kSOH : kSTX);
  block.push_back(number);
  block.push_back(static_cast<uint8_t>(~number));
  block.insert(block.end(), data.begin(), data.end());
  const uint16_t crc = Crc16(data);
  block.push_back(static_cast<uint8_t>(crc >> 8));
  block.push_back(static_cast<uint8_t>(crc & 0xFF));
  return block;
}

std::array<uint8_t, kHeaderSize> HeaderData(std::string_view name, uint64_t size) {
  std::array<uint8_t, kHeaderSize> data{};
  name = name.substr(0, kMaxNameLen);
  auto* out = reinterpret_cast<char*>(data.data());
  std::copy(name.begin(), name.end(), out);
  char* digits = out + name.size() + 1;  // after the name's NUL
  std::to_chars(digits, out + kHeaderSize, size);  // 63 + 1 + 20 digits always fit
  return data;
}

std::array<uint8_t, kDataSize> PaddedData(std::span<const uint8_t> chunk) {
  std::array<uint8_t, kDataSize> data;
  data.fill(kPad);
  std::copy_n(chunk.begin(), std::min(chunk.size(), kDataSize), data.begin());
  return data;
}

}  // namespace ymodem
