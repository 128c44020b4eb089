#include "rtu_linux_modules/utils/ftpclient/conn.h"

#include <algorithm>
#include <vector>

#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/utils/ftpclient/ftpclient.h"

namespace ftpclient {

core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return core::Errorf("address {}: {}", address, why); };
  std::string_view host, port;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = address.substr(colon + 1);
  }
  if (!ParseNumber(port, 65535)) return fail("invalid port");
  return std::pair{std::string(host), std::string(port)};
}

// ---- control connection ----

core::Result<std::unique_ptr<Conn>> Conn::Connect(const std::string& address, Dialer dial) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  auto sock = dial(hp->first, hp->second);
  if (!sock) return sock.error();
  std::unique_ptr<Conn> c(new Conn(std::move(*sock), std::move(dial)));
  auto greet = c->replies_.Next();
  if (greet && greet->code == 120) greet = c->replies_.Next();  // "ready in n minutes", then 220
  if (!greet) return core::Wrapf(greet.error(), "greeting from {}: {}", address, greet.error());
  if (greet->code != 220) return core::Errorf("greeting from {}: {} {}", address, greet->code, greet->text);
  return c;
}

core::Result<Reply> Conn::cmd(const std::string& line, std::string_view shown) {
  // A CR or LF in a path would smuggle a second command onto the connection.
  if (line.find_first_of("\r\n") != std::string::npos)
    return core::Errorf("{}: invalid line break in command", shown);
  if (auto err = ctrl_->WriteAll(line + "\r\n")) return core::Wrapf(err, "{}: {}", shown, err);
  auto r = replies_.Next();
  if (!r) return core::Wrapf(r.error(), "{}: {}", shown, r.error());
  return r;
}

core::Result<Reply> Conn::expect(const std::string& line, std::string_view shown, int firstDigit) {
  auto r = cmd(line, shown);
  if (r && r->code / 100 != firstDigit) return core::Errorf("{}: {} {}", shown, r->code, r->text);
  return r;
}

core::Error Conn::Login(const std::string& user, const std::string& pass) {
  auto r = cmd("USER " + user, "USER " + user);
  if (!r) return r.error();
  if (r->code == 331) r = cmd("PASS " + pass, "PASS");  // the password never appears in errors
  if (!r) return r.error();
  if (r->code != 230 && r->code != 202) return core::Errorf("login as {}: {} {}", core::Quote(user), r->code, r->text);
  if (auto t = expect("TYPE I", "TYPE I", 2); !t) return t.error();
  return {};
}

const core::Error ErrDirRefused = core::Error::New("directory refused");

namespace {

// "/a", "/a/b" for "/a//b/"; "a", "a/b" for "a/b".
std::vector<std::string> dirLevels(std::string_view path) {
  std::vector<std::string> levels;
  std::string prefix = path.starts_with('/') ? "/" : "";
  for (size_t pos = 0; pos < path.size();) {
    size_t end = std::min(path.find('/', pos), path.size());
    if (end > pos) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix.append(path.substr(pos, end - pos));
      levels.push_back(prefix);
    }
    pos = end + 1;
  }
  return levels;
}

}  // namespace

core::Result<bool> Conn::isDir(const std::string& dir, const std::optional<std::string>& home) {
  auto r = cmd("CWD " + dir, "CWD " + dir);
  if (!r) return r.error();
  if (r->code / 100 != 2) return false;
  if (home) {
    if (auto back = expect("CWD " + *home, "CWD " + *home, 2); !back) return back.error();
  }
  return true;
}

core::Error Conn::MakeDirAll(const std::string& path) {
  const auto levels = dirLevels(path);
  if (levels.empty()) return {};
  // A relative path counts from where the login put us, so a look into a level must lead back.
  std::optional<std::string> home;
  if (!path.starts_with('/')) {
    auto pwd = expect("PWD", "PWD", 2);
    if (!pwd) return pwd.error();
    auto dir = PWDPath(pwd->text);
    if (!dir) return dir.error();
    home = *dir;
  }
  // Mostly the directory is there from the last upload: one command.
  auto there = isDir(levels.back(), home);
  if (!there || *there) return there.error();
  for (const auto& level : levels) {
    auto made = cmd("MKD " + level, "MKD " + level);
    if (!made) return made.error();
    if (made->code / 100 == 2) continue;
    auto exists = isDir(level, home);
    if (!exists) return exists.error();
    if (*exists) continue;
    std::string msg = fmt::format("make remote directory {}: MKD {}: {} {}", core::Quote(level), level, made->code,
                                  made->text);
    return made->code / 100 == 5 ? core::Error::Wrap(std::move(msg), ErrDirRefused) : core::Error::New(std::move(msg));
  }
  return {};
}

core::Result<int64_t> Conn::FileSize(const std::string& path) {
  auto r = cmd("SIZE " + path, "SIZE " + path);
  if (!r) return r.error();
  if (r->code / 100 != 2) {
    std::string msg = fmt::format("SIZE {}: {} {}", path, r->code, r->text);
    return r->code == 550 ? core::Error::Wrap(std::move(msg), ErrFileUnavailable) : core::Error::New(std::move(msg));
  }
  auto n = ParseNumber(core::TrimSpace(r->text), INT64_MAX);
  if (!n) return core::Wrapf(n.error(), "SIZE {}: {}", path, n.error());
  return *n;
}

core::Result<std::optional<std::string>> Conn::ModTime(const std::string& path) {
  auto r = cmd("MDTM " + path, "MDTM " + path);
  if (!r) return r.error();
  if (r->code / 100 == 5) return std::optional<std::string>();
  if (r->code / 100 != 2) return core::Errorf("MDTM {}: {} {}", path, r->code, r->text);
  // Kept as given: the value is only ever compared with an earlier answer, never interpreted.
  return std::optional<std::string>(core::TrimSpace(r->text));
}

core::Result<std::unique_ptr<Socket>> Conn::openData() {
  core::Result<std::string> port = core::Errorf("no passive mode");
  if (!epsvFailed_) {
    auto r = cmd("EPSV", "EPSV");
    if (!r) return r.error();
    if (r->code == 229) port = EPSVPort(r->text);
    epsvFailed_ = !port;  // once refused, straight to PASV
  }
  if (epsvFailed_) {
    auto r = expect("PASV", "PASV", 2);
    if (!r) return r.error();
    port = PASVPort(r->text);
  }
  if (!port) return port.error();
  return dial_(ctrl_->PeerHost(), *port);
}

core::Result<std::unique_ptr<Socket>> Conn::startTransfer(const std::string& verb, const std::string& path,
                                                          int64_t offset) {
  auto data = openData();
  if (!data) return data.error();
  if (offset != 0) {
    const std::string rest = "REST " + std::to_string(offset);
    if (auto r = expect(rest, rest, 3); !r) return r.error();
  }
  if (auto r = expect(verb + " " + path, verb + " " + path, 1); !r) return r.error();
  return data;
}

core::Error Conn::StoreFrom(const std::string& path, Reader& src, int64_t offset) {
  auto data = startTransfer("STOR", path, offset);
  if (!data) return data.error();
  int64_t sent = 0;
  if (auto err = Copy(**data, src, sent)) return err;
  if (auto err = (*data)->Close()) return err;
  auto r = replies_.Next();
  if (!r) return core::Wrapf(r.error(), "STOR {}: {}", path, r.error());
  if (r->code / 100 != 2) return core::Errorf("STOR {}: {} {}", path, r->code, r->text);
  return {};
}

core::Result<std::unique_ptr<Conn::Download>> Conn::RetrieveFrom(const std::string& path, int64_t offset) {
  auto data = startTransfer("RETR", path, offset);
  if (!data) return data.error();
  return std::make_unique<Download>(*this, std::move(*data));
}

Conn::Download::~Download() = default;

core::Error Conn::Download::Close() {
  if (closed_) return {};
  closed_ = true;
  if (auto err = data_->Close()) return err;
  auto r = conn_.replies_.Next();
  if (!r) return core::Wrapf(r.error(), "RETR: {}", r.error());
  if (r->code / 100 != 2) return core::Errorf("RETR: {} {}", r->code, r->text);
  return {};
}

core::Error Conn::Quit() {
  // No wait for the answer: a silent server must not hold the caller.
  auto err = ctrl_->WriteAll("QUIT\r\n");
  auto closeErr = ctrl_->Close();
  return err ? err : closeErr;
}

}  // namespace ftpclient
