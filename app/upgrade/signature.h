// Signed firmware: an Ed25519 public key in the configuration directory makes every firmware the
// program installs need a detached signature beside it, the file's name plus ".sig", holding the
// 64 raw bytes `openssl pkeyutl -sign -rawin` writes, over the whole file.
#pragma once

#include <string>
#include <string_view>

#include "rtu_linux_modules/core/error.h"

namespace upgrade {

inline constexpr std::string_view kSignatureSuffix = ".sig";

extern const core::Error ErrSignatureMissing;   // "signature missing"
extern const core::Error ErrSignatureMismatch;  // "signature does not match"

// upgrade.pub in configDir.
std::string SigningKeyPath(const std::string& configDir);

// Whether firmware must be signed: anything at keyFile counts, a dangling link or a file that
// cannot be read included, so that a broken key refuses firmware instead of letting it through.
bool SigningRequired(const std::string& keyFile);

// Loads keyFile and checks that it holds an Ed25519 public key in PEM form; the error says why not.
core::Error CheckSigningKey(const std::string& keyFile);

// Without keyFile: nothing is checked or touched. With it: sigFile must hold the key's signature
// over the whole of file. sigFile is removed whatever the outcome; file too when it fails.
core::Error VerifyFirmware(const std::string& keyFile, const std::string& file, const std::string& sigFile);

}  // namespace upgrade
