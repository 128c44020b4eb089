#include "app/upgrade/signature.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <stdexcept>

#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/result.h"

namespace upgrade {

const core::Error ErrSignatureMissing = core::Error::New("signature missing");
const core::Error ErrSignatureMismatch = core::Error::New("signature does not match");

namespace {

constexpr size_t kSignatureSize = 64;       // Ed25519
constexpr size_t kKeyFileLimit = 64 << 10;  // a PEM public key is a few hundred bytes
constexpr size_t kWholeFile = std::numeric_limits<size_t>::max() - 1;

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// At most limit + 1 bytes of a regular file, so that the caller sees one too many; opened without
// blocking, so that a pipe at the path cannot hold the upgrade.
core::Result<std::string> readRegularFile(const std::string& path, size_t limit) {
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) return core::LastSysError("open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::LastSysError("stat " + path);
  if (!S_ISREG(st.st_mode)) return core::Error::New(path + ": not a regular file");
  std::string data;
  data.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  char buf[16 << 10];
  while (data.size() <= limit) {
    const ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::LastSysError("read " + path);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// OpenSSL's reason for the last failure on this thread, and its queue emptied.
std::string sslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason ? reason : "unknown reason";
}

core::Result<PKey> loadKey(const std::string& keyFile) {
  auto keyErr = [&](const std::string& why) { return core::Error::New("upgrade key " + keyFile + ": " + why); };
  auto pem = readRegularFile(keyFile, kKeyFileLimit);
  if (!pem) return core::Error::Wrap("upgrade key: " + pem.error().Message(), pem.error());
  if (pem->size() > kKeyFileLimit) return keyErr("file too large for a public key");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return keyErr(sslReason());
  PKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return keyErr("no public key in PEM form (" + sslReason() + ")");
  if (!EVP_PKEY_is_a(key.get(), "ED25519")) {
    const char* type = EVP_PKEY_get0_type_name(key.get());
    return keyErr(std::string("not an Ed25519 key (") + (type ? type : "unknown type") + ")");
  }
  return key;
}

core::Error verify(const std::string& keyFile, const std::string& file, const std::string& sigFile) {
  auto key = loadKey(keyFile);
  if (!key) return key.error();
  auto sig = readRegularFile(sigFile, kSignatureSize);
  if (!sig) return core::IsNotExist(sig.error()) ? ErrSignatureMissing : sig.error();
  if (sig->size() != kSignatureSize) return ErrSignatureMismatch;
  // Ed25519 signs the message whole: there is no streaming form of it to check a file piece by piece.
  auto data = [&]() -> core::Result<std::string> {
    try {
      return readRegularFile(file, kWholeFile);
    } catch (const std::exception& e) {  // more than the memory holds
      return core::Errorf("{}: too large to check its signature ({})", file, e.what());
    }
  }();
  if (!data) return data.error();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return core::Error::New("signature check: " + sslReason());
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                  reinterpret_cast<const unsigned char*>(data->data()), data->size());
  ERR_clear_error();
  return ok == 1 ? core::Error() : ErrSignatureMismatch;
}

}  // namespace

std::string SigningKeyPath(const std::string& configDir) { return baseapp::JoinPath(configDir, "upgrade.pub"); }

bool SigningRequired(const std::string& keyFile) {
  struct stat st {};
  return ::lstat(keyFile.c_str(), &st) == 0 || errno != ENOENT;
}

core::Error CheckSigningKey(const std::string& keyFile) {
  auto key = loadKey(keyFile);
  return key ? core::Error() : key.error();
}

core::Error VerifyFirmware(const std::string& keyFile, const std::string& file, const std::string& sigFile) {
  if (!SigningRequired(keyFile)) return {};
  core::Error err = verify(keyFile, file, sigFile);
  ::unlink(sigFile.c_str());
  // Nothing unchecked is left for a later step to pick up.
  if (err) ::unlink(file.c_str());
  return err;
}

}  // namespace upgrade
