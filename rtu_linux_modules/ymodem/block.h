// YMODEM blocks as they go on the wire: header byte, number, its complement, data, CRC-16 (high byte first).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ymodem {

inline constexpr uint8_t kSOH = 0x01;  // 128-byte block (block 0)
inline constexpr uint8_t kSTX = 0x02;  // 1024-byte block
inline constexpr uint8_t kEOT = 0x04;
inline constexpr uint8_t kACK = 0x06;
inline constexpr uint8_t kNAK = 0x15;
inline constexpr uint8_t kCAN = 0x18;
inline constexpr uint8_t kCRC = 0x43;  // 'C': receiver ready for CRC mode
inline constexpr uint8_t kPad = 0x1A;

inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kDataSize = 1024;
// Longest file name that block 0 carries; longer names are cut.
inline constexpr size_t kMaxNameLen = 63;

// CRC-16/XMODEM: polynomial 0x1021, initial 0, no reflection, no final XOR.
uint16_t Crc16(std::span<const uint8_t> data);

// The wire form of a block; data is 128 bytes (SOH) or 1024 bytes (STX).
std::vector<uint8_t> MakeBlock(uint8_t number, std::span<const uint8_t> data);

// Block 0 data: the name (cut to kMaxNameLen), a NUL, the size in decimal, NULs up to 128 bytes.
std::array<uint8_t, kHeaderSize> HeaderData(std::string_view name, uint64_t size);

// A data block's data: chunk (at most 1024 bytes) followed by padding up to 1024 bytes.
std::array<uint8_t, kDataSize> PaddedData(std::span<const uint8_t> chunk);

}  // namespace ymodem
