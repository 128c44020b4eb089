// The trap's voice prompts through the sound output.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/fd.h"

namespace utils {

// The trap's voice prompts. One prompt worker starts a player for every call at once (prompts
// may overlap) and reaps the players, so a call only hands over the path and no prompt has a
// thread of its own. The owner's destruction waits for those still playing.
class Sounds {
 public:
  // voicesDir holds the prompt files.
  explicit Sounds(std::string voicesDir);
  ~Sounds();
  Sounds(const Sounds&) = delete;
  Sounds& operator=(const Sounds&) = delete;

  // Plays a sound file with aplay; a failure is only logged.
  void PlayAudioAsync(const std::string& path);
  // A prompt of the voices directory.
  void PlayVoice(std::string_view name);
  void PlayWelcomeAudio() { PlayVoice("welcome.wav"); }

 private:
  void run();

  const std::string voicesDir_;
  core::Fd wake_;       // eventfd: a request or the stop is waiting
  core::Error broken_;  // why no prompt can play (no eventfd or no worker)
  std::mutex mu_;       // requests_, stopping_
  std::vector<std::string> requests_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace utils
