// A small FTP client: RFC 959 with SIZE, MDTM and REST (RFC 3659) and EPSV (RFC 2428), passive
// binary transfers only. Every connection, control and data, comes from the caller's dialer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtu_linux_modules/core/context.h"
#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"
#include "rtu_linux_modules/core/socket.h"
#include "rtu_linux_modules/utils/ftpclient/reply.h"

namespace ftpclient {

using core::Copy;
using core::Reader;
using core::Socket;
using core::Writer;

using Dialer = std::function<core::Result<std::unique_ptr<Socket>>(const std::string& host, const std::string& port)>;

// Splits "host:port" ("[v6]:port"); an address without a port is an error.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Wrapped by MakeDirAll's error when the server refused a level for good (a 5xx answer) and no
// directory stands there: another attempt would meet the same answer.
extern const core::Error ErrDirRefused;

// One control connection.
class Conn {
 public:
  // Dials address ("host:port") and reads the greeting (220).
  static core::Result<std::unique_ptr<Conn>> Connect(const std::string& address, Dialer dial);

  // USER, PASS when asked for, then TYPE I.
  core::Error Login(const std::string& user, const std::string& pass);
  // MKD for every level of path that is not a directory yet (one MKD makes one level). A level
  // whose MKD fails but that turns out to be a directory (many servers answer 550 for one that
  // exists) is no failure. The session may be left in path afterwards when path is absolute.
  core::Error MakeDirAll(const std::string& path);
  core::Result<int64_t> FileSize(const std::string& path);
  // The modification time as the server words it (RFC 3659: "YYYYMMDDhhmmss[.f]"); none when
  // the server does not offer it for this file (a 5xx answer).
  core::Result<std::optional<std::string>> ModTime(const std::string& path);
  // REST offset (when not 0) and STOR path, sending what src gives until its end.
  core::Error StoreFrom(const std::string& path, Reader& src, int64_t offset);

  // The data of a RETR; Close() reads the server's confirmation.
  class Download : public Reader {
   public:
    Download(Conn& conn, std::unique_ptr<Socket> data) : conn_(conn), data_(std::move(data)) {}
    ~Download() override;
    core::Result<size_t> Read(std::span<char> buf) override { return data_->Read(buf); }
    core::Error Close();

   private:
    Conn& conn_;
    std::unique_ptr<Socket> data_;
    bool closed_ = false;
  };
  // REST offset (when not 0) and RETR path; the stream must end before the connection.
  core::Result<std::unique_ptr<Download>> RetrieveFrom(const std::string& path, int64_t offset);

  // QUIT, then the connection is closed whatever the answer.
  core::Error Quit();

 private:
  Conn(std::unique_ptr<Socket> ctrl, Dialer dial)
      : ctrl_(std::move(ctrl)), dial_(std::move(dial)), replies_([this](std::span<char> b) { return ctrl_->Read(b); }) {}
  // Sends a command and reads its reply; shown is what errors name (never a password).
  core::Result<Reply> cmd(const std::string& line, std::string_view shown);
  // A reply with a code of the given first digit, or an error naming the command.
  core::Result<Reply> expect(const std::string& line, std::string_view shown, int firstDigit);
  core::Result<std::unique_ptr<Socket>> openData();
  // Whether CWD into dir succeeds; afterwards back in home when one is given.
  core::Result<bool> isDir(const std::string& dir, const std::optional<std::string>& home);
  // Opens a data connection, sends REST when needed and the transfer command, reads its 1xx.
  core::Result<std::unique_ptr<Socket>> startTransfer(const std::string& verb, const std::string& path,
                                                      int64_t offset);

  std::unique_ptr<Socket> ctrl_;
  Dialer dial_;
  ReplyReader replies_;
  bool epsvFailed_ = false;
};

}  // namespace ftpclient
