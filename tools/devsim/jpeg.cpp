#include "tools/devsim/jpeg.h"

#include <array>
#include <cstdlib>
#include <vector>

namespace devsim {

namespace {

// The usual luminance DC table: code lengths per length 1…16, then the categories 0…11.
constexpr std::array<uint8_t, 16> kDCBits = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<uint8_t, 12> kDCValues = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Every block is flat, so the AC table needs only end-of-block, as a one-bit code.
constexpr std::array<uint8_t, 16> kACBits = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kEOB = 0x00;
// With every quantizer 8, a flat block's quantized DC value is its level minus 128.
constexpr uint8_t kQuant = 8;

struct Code {
  uint16_t bits = 0;
  int len = 0;
};

// Canonical Huffman codes of the DC categories.
std::array<Code, 12> dcCodes() {
  std::array<Code, 12> codes{};
  uint16_t code = 0;
  size_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < kDCBits[len - 1]; ++i) codes[kDCValues[k++]] = Code{code++, len};
    code <<= 1;
  }
  return codes;
}

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}
  void Put(uint32_t bits, int len) {
    for (int i = len - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>((acc_ << 1) | ((bits >> i) & 1u));
      if (++n_ == 8) emit();
    }
  }
  // Pads the last byte with one bits.
  void Flush() {
    while (n_ != 0) Put(1, 1);
  }

 private:
  void emit() {
    out_ += static_cast<char>(acc_);
    if (acc_ == 0xFF) out_ += '\0';  // stuffed, so that data never looks like a marker
    acc_ = 0;
    n_ = 0;
  }
  std::string& out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

void put16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void segment(std::string& out, uint8_t marker, const std::vector<uint8_t>& body) {
  out += '\xFF';
  out += static_cast<char>(marker);
  put16(out, static_cast<unsigned>(body.size() + 2));
  out.append(body.begin(), body.end());
}

int category(int v) {
  int n = 0;
  for (unsigned a = static_cast<unsigned>(std::abs(v)); a != 0; a >>= 1) ++n;
  return n;
}

}  // namespace

std::string MakeJPEG(uint16_t width, uint16_t height) {
  std::string out = "\xFF\xD8";
  segment(out, 0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});

  std::vector<uint8_t> dqt(65, kQuant);
  dqt[0] = 0;  // 8-bit table 0
  segment(out, 0xDB, dqt);

  segment(out, 0xC0,
          {8, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), static_cast<uint8_t>(width >> 8),
           static_cast<uint8_t>(width), 1, 1, 0x11, 0});

  std::vector<uint8_t> dht{0x00};  // DC table 0
  dht.insert(dht.end(), kDCBits.begin(), kDCBits.end());
  dht.insert(dht.end(), kDCValues.begin(), kDCValues.end());
  dht.push_back(0x10);  // AC table 0
  dht.insert(dht.end(), kACBits.begin(), kACBits.end());
  dht.push_back(kEOB);
  segment(out, 0xC4, dht);

  segment(out, 0xDA, {1, 1, 0x00, 0, 63, 0});
  const auto codes = dcCodes();
  const int cols = (width + 7) / 8, rows = (height + 7) / 8;
  BitWriter bw(out);
  int prev = 0;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      int level = 32 + (191 * c) / (cols > 1 ? cols - 1 : 1);  // 32 … 223
      int dc = level - 128;
      int diff = dc - prev;
      prev = dc;
      int cat = category(diff);
      bw.Put(codes[cat].bits, codes[cat].len);
      if (cat > 0) bw.Put(static_cast<uint32_t>(diff >= 0 ? diff : diff + (1 << cat) - 1), cat);
      bw.Put(0, 1);  // end of block
    }
  }
  bw.Flush();
  out += "\xFF\xD9";
  return out;
}

}  // namespace devsim
