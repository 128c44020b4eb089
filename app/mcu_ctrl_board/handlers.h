// What the board's messages mean: each returns the reply text for the board, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mcu_ctrl_board {

std::optional<std::string> processJson(std::string_view text);
std::optional<std::string> processRPC2(std::string_view text);
std::optional<std::string> processText(std::string_view text);

// Starts the sound of a TEXT message of the voice table; false when the text is not in it.
bool playTextAudio(std::string_view text);

}  // namespace mcu_ctrl_board
