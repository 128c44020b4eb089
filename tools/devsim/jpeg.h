// A small baseline JPEG made in memory, so that the simulated camera writes a real photo.
#pragma once

#include <cstdint>
#include <string>

namespace devsim {

// A grey-scale picture of width × height pixels (1 … 65535 each) with a left-to-right gradient.
std::string MakeJPEG(uint16_t width, uint16_t height);

}  // namespace devsim
