#include "rtu_linux_modules/core/error.h"

#include <cerrno>
#include <cstring>

namespace core {

namespace {
const std::string kNil = "<nil>";
const Error kNoError;
}  // namespace

Error Error::New(std::string msg) { return Error(std::make_shared<const Data>(Data{std::move(msg), {}, 0})); }

Error Error::Wrap(std::string msg, Error cause) {
  return Error(std::make_shared<const Data>(Data{std::move(msg), std::move(cause), 0}));
}

Error Error::Sys(std::string_view msg, int errnum) {
  std::string text(msg);
  text += ": ";
  text += std::strerror(errnum);
  return Error(std::make_shared<const Data>(Data{std::move(text), {}, errnum}));
}

const std::string& Error::Message() const { return d_ ? d_->msg : kNil; }

const Error& Error::Unwrap() const { return d_ ? d_->cause : kNoError; }

int Error::Errno() const {
  for (const Error* e = this; *e; e = &e->Unwrap()) {
    if (e->d_->errnum != 0) return e->d_->errnum;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (const Error* e = &err; *e; e = &e->Unwrap()) {
    if (e->d_ == target.d_) return true;
  }
  return false;
}

Error LastSysError(std::string_view op) { return Error::Sys(op, errno); }

bool IsNotExist(const Error& err) { return err.Errno() == ENOENT; }

}  // namespace core
