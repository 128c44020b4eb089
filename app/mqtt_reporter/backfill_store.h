// The reports the backfill server missed: backfill.json (one compact JSON array, oldest first) and
// beside it a journal of the reports stored since backfill.json was last written, one synced line
// each. Storing a report costs that report's line; the journal is folded into backfill.json when it
// has grown to that file's size (so a fold's write is paid for by the lines before it) and whenever
// the whole store is read. Not thread-safe: the caller serialises every call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtu_linux_modules/core/error.h"
#include "rtu_linux_modules/core/result.h"

namespace mqtt_reporter {

// The journal beside the store's file.
std::string BackfillJournalPath(const std::string& file);
// Where a replay notes how many reports at the head of the store's file are sent.
std::string BackfillSentPath(const std::string& file);

// One journal line: the CRC-32 of the report in 8 lower-case hex digits, a blank, the report, a
// newline. Compact JSON holds no newline, so a line that lacks its newline was cut off.
std::string JournalLine(std::string_view report);

// Everything stored, as read; the reports are spans of the two buffers.
struct BackfillContents {
  bool exists = false;  // the file or the journal was there
  // backfill.json as read (or the finished fold that replaces it) and the journal as read (empty
  // when that fold holds it already): the buffers the reports point into, kept in place by a move.
  std::unique_ptr<std::string> fileText = std::make_unique<std::string>();
  std::unique_ptr<std::string> journalText = std::make_unique<std::string>();
  std::vector<std::string_view> reports;  // the newest ones up to the cap, oldest first
  core::Error fileError;                  // backfill.json does not decode: it counts as empty
  std::vector<size_t> damagedLines;       // journal lines (from 1) that fail their check, left out
  size_t tornBytes = 0;                   // an unfinished last journal line, left out
  bool foldPending = false;               // a fold was cut off after its file was complete
  size_t sentMarked = 0;                  // reports at the file's head a cut-off replay sent, left out
};

// Reads the store at file without changing anything; exact when nothing writes meanwhile.
core::Result<BackfillContents> ReadBackfill(const std::string& file, size_t cap);

class BackfillStore {
 public:
  BackfillStore(std::string file, size_t cap);

  // Finishes or clears what a kill or a power cut interrupted: a fold whose file is complete,
  // temporary files, an unfinished last journal line. Every other call does it first if needed.
  core::Error Recover();
  // Appends the reports (compact JSON values) in one write synced to disk, creating the directory
  // when needed; then folds when the journal has grown to the file's size (a failed fold is logged:
  // the reports are stored all the same).
  core::Error Append(std::span<const std::string> reports);
  // Everything stored, with the journal folded into the file first. A file that does not decode is
  // moved aside ("<file>.corrupt-<time>"), a journal with damaged lines likewise once folded.
  core::Result<BackfillContents> Load();
  // Notes that the first `sent` reports of c are sent, in one small synced append: a replay cut
  // off by a kill or a power cut resends only what followed its last note. c comes from Load, and
  // nothing was appended since. The store reads without those reports from now on, and the next
  // Recover rewrites the file without them.
  core::Error MarkSent(const BackfillContents& c, size_t sent);
  // Replaces the file by the reports of c from the index from on (nothing to do when from is 0 and
  // nothing was marked); c comes from Load, and nothing was appended since.
  core::Error KeepFrom(const BackfillContents& c, size_t from);

 private:
  core::Error ensureRecovered();
  core::Error fold(const BackfillContents& c);
  void foldIfGrown(off_t journalSize);
  void dropMarks();

  const std::string file_;
  const std::string journal_;
  const std::string folded_;  // a finished fold's file, until it replaces file_
  const std::string sent_;    // the marks of a replay in progress
  const size_t cap_;
  bool recovered_ = false;
};

}  // namespace mqtt_reporter
