#include "app/mqtt_reporter/backfill_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "app/mqtt_reporter/tag.h"
#include "app/utils/files.h"
#include "rtu_linux_modules/baseapp/fs.h"
#include "rtu_linux_modules/baseapp/log.h"
#include "rtu_linux_modules/baseapp/path.h"
#include "rtu_linux_modules/core/fd.h"
#include "rtu_linux_modules/core/text.h"
#include "rtu_linux_modules/core/wallclock.h"
#include "rtu_linux_modules/utils/rawjson/rawjson.h"

namespace mqtt_reporter {

namespace {

constexpr size_t kCRCDigits = 8;

// Where a fold's new file waits, complete, until the journal it holds is gone.
std::string foldedPath(const std::string& file) { return file + ".folded"; }

// A replay's mark names the file it counts in: every rewrite makes a new file (another inode, and
// a new modification time), which voids the marks made before it.
std::string fileIdentity(const struct stat& st) {
  return fmt::format("{} {} {} {}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

uint32_t crcOf(std::string_view s) {
  return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// The report of one journal line (without its newline) when the line passes its check.
bool checkedReport(std::string_view line, std::string_view& report) {
  if (line.size() <= kCRCDigits + 1 || line[kCRCDigits] != ' ') return false;
  uint32_t want = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + kCRCDigits, want, 16);
  if (ec != std::errc() || end != line.data() + kCRCDigits) return false;
  report = line.substr(kCRCDigits + 1);
  return crcOf(report) == want;
}

void readJournalLines(BackfillContents& c) {
  std::string_view rest = *c.journalText;
  for (size_t line = 1; !rest.empty(); ++line) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      c.tornBytes = rest.size();
      break;
    }
    std::string_view report;
    if (checkedReport(rest.substr(0, nl), report)) {
      c.reports.push_back(report);
    } else {
      c.damagedLines.push_back(line);
    }
    rest.remove_prefix(nl + 1);
  }
}

// Reads path into into; false when there is no such file.
core::Result<bool> readIfThere(const std::string& path, std::string& into) {
  auto data = utils::ReadFile(path);
  if (data) {
    into = std::move(*data);
    return true;
  }
  if (core::IsNotExist(data.error())) return false;
  return data.error();
}

// The count of the last intact mark when it was made for file as it is now, else 0.
core::Result<size_t> sentMark(const std::string& file) {
  std::string marks;
  auto has = readIfThere(BackfillSentPath(file), marks);
  if (!has) return has.error();
  if (!*has) return 0;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::string_view last;
  for (std::string_view rest = marks; !rest.empty();) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // cut off while written
    std::string_view mark;
    if (checkedReport(rest.substr(0, nl), mark)) last = mark;
    rest.remove_prefix(nl + 1);
  }
  const size_t blank = last.find(' ');
  if (blank == std::string_view::npos || last.substr(blank + 1) != fileIdentity(st)) return 0;
  size_t sent = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + blank, sent);
  return ec == std::errc() && end == last.data() + blank ? sent : 0;
}

// The compact array of reports[from..], as pieces of the buffers they point into.
std::vector<std::string_view> arrayPieces(const std::vector<std::string_view>& reports, size_t from) {
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * (reports.size() - std::min(from, reports.size())) + 2);
  pieces.emplace_back("[");
  for (size_t i = from; i < reports.size(); ++i) {
    if (i > from) pieces.emplace_back(",");
    pieces.push_back(reports[i]);
  }
  pieces.emplace_back("]");
  return pieces;
}

std::string asideName(const std::string& path) {
  return path + ".corrupt-" + core::FormatLocalTime(core::WallNow(), "%Y%m%dT%H%M%S");
}

// Cuts an unfinished last line off the journal open as fd with the given size: that line's write
// never ended, so its report was never taken as stored. The size that is left.
core::Result<off_t> cutTornTail(int fd, off_t size, const std::string& path) {
  char last = '\n';
  if (size > 0 && ::pread(fd, &last, 1, size - 1) != 1) return core::LastSysError("read " + path);
  if (last == '\n') return size;
  off_t keep = 0;
  char buf[4096];
  for (off_t end = size - 1; end > 0;) {
    const off_t from = std::max<off_t>(0, end - static_cast<off_t>(sizeof buf));
    const auto want = static_cast<size_t>(end - from);
    if (::pread(fd, buf, want, from) != static_cast<ssize_t>(want)) return core::LastSysError("read " + path);
    if (const void* nl = ::memrchr(buf, '\n', want)) {
      keep = from + (static_cast<const char*>(nl) - buf) + 1;
      break;
    }
    end = from;
  }
  if (::ftruncate(fd, keep) != 0 || ::fdatasync(fd) != 0) return core::LastSysError("truncate " + path);
  applog::Warn("[{}] 补录日志 {} 末尾 {} 字节未写完, 已忽略", kTag, path, size - keep);
  return keep;
}

}  // namespace

std::string BackfillJournalPath(const std::string& file) { return file + ".journal"; }

std::string BackfillSentPath(const std::string& file) { return file + ".sent"; }

std::string JournalLine(std::string_view report) {
  char crc[kCRCDigits + 1];
  std::snprintf(crc, sizeof crc, "%08x", crcOf(report));
  std::string line;
  line.reserve(kCRCDigits + report.size() + 2);
  line.append(crc, kCRCDigits).append(1, ' ').append(report).append(1, '\n');
  return line;
}

core::Result<BackfillContents> ReadBackfill(const std::string& file, size_t cap) {
  BackfillContents c;
  // A finished fold holds the journal it was made of.
  auto pending = readIfThere(foldedPath(file), *c.fileText);
  if (!pending) return pending.error();
  c.foldPending = *pending;
  if (c.foldPending) {
    c.exists = true;
  } else {
    auto hasFile = readIfThere(file, *c.fileText);
    if (!hasFile) return hasFile.error();
    auto hasJournal = readIfThere(BackfillJournalPath(file), *c.journalText);
    if (!hasJournal) return hasJournal.error();
    c.exists = *hasFile || *hasJournal;
  }
  if (!c.fileText->empty()) {
    auto elems = rawjson::ArrayElements(*c.fileText);
    if (elems) {
      c.reports = std::move(*elems);
    } else {
      c.fileError = elems.error();
    }
  }
  // A finished fold left the marked reports out already; its marks counted in the file it replaces.
  if (!c.foldPending && !c.reports.empty()) {
    auto sent = sentMark(file);
    if (!sent) return sent.error();
    c.sentMarked = std::min(*sent, c.reports.size());
    c.reports.erase(c.reports.begin(), c.reports.begin() + static_cast<std::ptrdiff_t>(c.sentMarked));
  }
  readJournalLines(c);
  if (c.reports.size() > cap) c.reports.erase(c.reports.begin(), c.reports.end() - static_cast<std::ptrdiff_t>(cap));
  return c;
}

BackfillStore::BackfillStore(std::string file, size_t cap)
    : file_(std::move(file)),
      journal_(BackfillJournalPath(file_)),
      folded_(foldedPath(file_)),
      sent_(BackfillSentPath(file_)),
      cap_(cap) {}

core::Error BackfillStore::Recover() {
  const std::string dir = baseapp::DirName(file_);
  // Temporary files of interrupted writes, of the file and of a fold alike.
  const std::string tmpPrefix = "." + std::string(baseapp::BaseName(file_));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(tmpPrefix) && name.find(".tmp-") != std::string::npos) std::filesystem::remove(e.path(), ec);
  }

  // A fold cut off once its file was complete: that file holds the journal, so the journal goes.
  if (::access(folded_.c_str(), F_OK) == 0) {
    if (::unlink(journal_.c_str()) != 0 && errno != ENOENT) return core::LastSysError("remove " + journal_);
    baseapp::SyncDir(dir);
    if (::rename(folded_.c_str(), file_.c_str()) != 0) return core::LastSysError("rename " + folded_ + " " + file_);
    baseapp::SyncDir(dir);
  }

  // Marks of a file rewritten since count nothing: they go.
  auto sent = sentMark(file_);
  if (!sent) return sent.error();
  if (*sent == 0) dropMarks();

  core::Fd fd(::open(journal_.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.ok()) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return core::LastSysError("stat " + journal_);
    if (auto cut = cutTornTail(fd.get(), st.st_size, journal_); !cut) return cut.error();
  } else if (errno != ENOENT) {
    return core::LastSysError("open " + journal_);
  }
  recovered_ = true;
  return {};
}

core::Error BackfillStore::ensureRecovered() { return recovered_ ? core::Error() : Recover(); }

core::Error BackfillStore::Append(std::span<const std::string> reports) {
  if (reports.empty()) return {};
  if (auto err = ensureRecovered()) return err;
  const std::string dir = baseapp::DirName(file_);
  if (auto err = baseapp::ExistsDir(dir, true)) return err;

  bool created = false;
  int raw = ::open(journal_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    raw = ::open(journal_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    created = raw >= 0;
  }
  core::Fd fd(raw);
  if (!fd.ok()) return core::LastSysError("open " + journal_);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::LastSysError("stat " + journal_);

  std::string lines;
  for (const auto& r : reports) lines += JournalLine(r);
  const std::string_view piece = lines;
  core::Error err = baseapp::WriteAll(fd.get(), std::span(&piece, 1), journal_);
  if (!err && ::fdatasync(fd.get()) != 0) err = core::LastSysError("sync " + journal_);
  if (err) {
    // What was not stored is taken back, so that no half line is left for the next report to
    // follow; if that fails too, the next call cuts it off first.
    if (::ftruncate(fd.get(), st.st_size) != 0) recovered_ = false;
    return err;
  }
  if (created) baseapp::SyncDir(dir);
  foldIfGrown(st.st_size + static_cast<off_t>(lines.size()));
  return {};
}

void BackfillStore::foldIfGrown(off_t journalSize) {
  struct stat st {};
  const off_t fileSize = ::stat(file_.c_str(), &st) == 0 ? st.st_size : 0;
  if (journalSize < fileSize) return;
  if (auto c = Load(); !c) {
    applog::Error("[{}] 补录日志 {} 并入 {} 失败, 记录仍在日志中: {}!!", kTag, journal_, file_, c.error());
  }
}

core::Result<BackfillContents> BackfillStore::Load() {
  if (auto err = ensureRecovered()) return err;
  auto c = ReadBackfill(file_, cap_);
  if (!c) return c.error();
  if (c->fileError) {
    // A file that does not decode (a power cut before its directory reached the disk, a hand edit)
    // would block the store for good: it is kept aside for a look, and the store goes on without it.
    const std::string aside = asideName(file_);
    if (::rename(file_.c_str(), aside.c_str()) != 0) return core::LastSysError("rename " + file_ + " " + aside);
    applog::Error("[{}] 补录数据文件 {} 无法解析, 已移至 {}, 重新开始记录: {}!!", kTag, file_, aside, c->fileError);
  }
  if (!c->journalText->empty()) {
    if (auto err = fold(*c)) {
      // Whatever step failed, the next call first finishes or clears the fold.
      recovered_ = false;
      return err;
    }
  }
  return c;
}

// The new file goes to folded_ first: once that is complete, the journal it holds may go, and a
// restart finishes the fold from there (Recover) instead of taking the journal's reports twice.
core::Error BackfillStore::fold(const BackfillContents& c) {
  const std::string dir = baseapp::DirName(file_);
  if (auto err = utils::WriteFileAtomic(folded_, arrayPieces(c.reports, 0))) return err;
  if (!c.damagedLines.empty()) {
    const std::string aside = asideName(journal_);
    if (::rename(journal_.c_str(), aside.c_str()) != 0) return core::LastSysError("rename " + journal_ + " " + aside);
    std::string lines;
    for (size_t n : c.damagedLines) lines += (lines.empty() ? "" : ",") + std::to_string(n);
    applog::Error("[{}] 补录日志 {} 第 {} 行已损坏, 已跳过, 日志已移至 {}!!", kTag, journal_, lines, aside);
  } else if (::unlink(journal_.c_str()) != 0 && errno != ENOENT) {
    return core::LastSysError("remove " + journal_);
  }
  baseapp::SyncDir(dir);
  if (::rename(folded_.c_str(), file_.c_str()) != 0) return core::LastSysError("rename " + folded_ + " " + file_);
  baseapp::SyncDir(dir);
  dropMarks();
  return {};
}

core::Error BackfillStore::MarkSent(const BackfillContents& c, size_t sent) {
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return core::LastSysError("stat " + file_);
  // The leading newline ends a mark a kill cut off, so that this one stays a line of its own.
  const std::string line = "\n" + JournalLine(fmt::format("{} {}", c.sentMarked + sent, fileIdentity(st)));
  core::Fd fd(::open(sent_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok()) return core::LastSysError("open " + sent_);
  const std::string_view piece = line;
  if (auto err = baseapp::WriteAll(fd.get(), std::span(&piece, 1), sent_)) return err;
  // A mark lost with the directory entry of a new file only means more to resend.
  if (::fdatasync(fd.get()) != 0) return core::LastSysError("sync " + sent_);
  return {};
}

core::Error BackfillStore::KeepFrom(const BackfillContents& c, size_t from) {
  if (auto err = utils::WriteFileAtomic(file_, arrayPieces(c.reports, from))) return err;
  dropMarks();
  return {};
}

// Marks count in the file they were made for, so ones left behind by a failure here are void
// already; removing them only keeps the directory tidy.
void BackfillStore::dropMarks() { ::unlink(sent_.c_str()); }

}  // namespace mqtt_reporter
