// libarchive and what it pulls in (libxml2, ICU, nettle, the compressors) are needed only by an
// upgrade; linked in, they cost every start their loading and the process their pages. The
// archive_* functions the package reader calls are defined here and call into the library,
// which is opened on first use.
#include "app/upgrade/archive_library.h"

#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

#include <string>

namespace {

struct Api {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_free) read_free;
  decltype(&archive_read_support_filter_gzip) support_filter_gzip;
  decltype(&archive_read_support_format_tar) support_format_tar;
  decltype(&archive_read_open_fd) open_fd;
  decltype(&archive_read_next_header) next_header;
  decltype(&archive_read_data_block) data_block;
  decltype(&archive_read_data_skip) data_skip;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_perm) entry_perm;
  decltype(&archive_entry_size) entry_size;
  decltype(&archive_entry_size_is_set) entry_size_is_set;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_symlink) entry_symlink;
  decltype(&archive_entry_filetype) entry_filetype;
};

struct Loaded {
  Api api{};
  std::string error;  // empty once every function is found
};

template <typename Fn>
void resolve(void* lib, Fn& slot, const char* name, std::string& error) {
  slot = reinterpret_cast<Fn>(dlsym(lib, name));
  if (!slot && error.empty()) error = std::string("missing function ") + name;
}

Loaded load() {
  Loaded l;
  // Never closed: the functions stay callable for the rest of the process.
  void* lib = dlopen(ZELVO_LIBARCHIVE_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    l.error = dlerror();
    return l;
  }
  Api& a = l.api;
  std::string& e = l.error;
  resolve(lib, a.read_new, "archive_read_new", e);
  resolve(lib, a.read_free, "archive_read_free", e);
  resolve(lib, a.support_filter_gzip, "archive_read_support_filter_gzip", e);
  resolve(lib, a.support_format_tar, "archive_read_support_format_tar", e);
  resolve(lib, a.open_fd, "archive_read_open_fd", e);
  resolve(lib, a.next_header, "archive_read_next_header", e);
  resolve(lib, a.data_block, "archive_read_data_block", e);
  resolve(lib, a.data_skip, "archive_read_data_skip", e);
  resolve(lib, a.error_string, "archive_error_string", e);
  resolve(lib, a.entry_pathname, "archive_entry_pathname", e);
  resolve(lib, a.entry_perm, "archive_entry_perm", e);
  resolve(lib, a.entry_size, "archive_entry_size", e);
  resolve(lib, a.entry_size_is_set, "archive_entry_size_is_set", e);
  resolve(lib, a.entry_hardlink, "archive_entry_hardlink", e);
  resolve(lib, a.entry_symlink, "archive_entry_symlink", e);
  resolve(lib, a.entry_filetype, "archive_entry_filetype", e);
  return l;
}

const Loaded& loaded() {
  static const Loaded l = load();
  return l;
}

// Every archive or entry handed to the functions below came from archive_read_new, which only
// a loaded library gives.
const Api& api() { return loaded().api; }

}  // namespace

namespace upgrade {

core::Error LoadArchiveLibrary() {
  const Loaded& l = loaded();
  if (l.error.empty()) return {};
  return core::Errorf("cannot load the archive library {}: {}", ZELVO_LIBARCHIVE_SONAME, l.error);
}

}  // namespace upgrade

extern "C" {

archive* archive_read_new() { return loaded().error.empty() ? api().read_new() : nullptr; }
int archive_read_free(archive* a) { return api().read_free(a); }
int archive_read_support_filter_gzip(archive* a) { return api().support_filter_gzip(a); }
int archive_read_support_format_tar(archive* a) { return api().support_format_tar(a); }
int archive_read_open_fd(archive* a, int fd, size_t block) { return api().open_fd(a, fd, block); }
int archive_read_next_header(archive* a, archive_entry** e) { return api().next_header(a, e); }
int archive_read_data_block(archive* a, const void** buf, size_t* len, la_int64_t* offset) {
  return api().data_block(a, buf, len, offset);
}
int archive_read_data_skip(archive* a) { return api().data_skip(a); }
const char* archive_error_string(archive* a) { return api().error_string(a); }
const char* archive_entry_pathname(archive_entry* e) { return api().entry_pathname(e); }
mode_t archive_entry_perm(archive_entry* e) { return api().entry_perm(e); }
la_int64_t archive_entry_size(archive_entry* e) { return api().entry_size(e); }
int archive_entry_size_is_set(archive_entry* e) { return api().entry_size_is_set(e); }
const char* archive_entry_hardlink(archive_entry* e) { return api().entry_hardlink(e); }
const char* archive_entry_symlink(archive_entry* e) { return api().entry_symlink(e); }
mode_t archive_entry_filetype(archive_entry* e) { return api().entry_filetype(e); }

}  // extern "C"
