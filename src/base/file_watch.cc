// FileWatch over inotify.
#include "base/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace talvoro::base {

namespace {

// Watched on the directory, these events show a file being created, deleted or replaced by a
// rename, even if it does not exist yet.
constexpr uint32_t kEntryEvents =
    IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

Result<FileWatch> FileWatch::Open(const std::vector<std::string>& paths) {
  FileWatch watch;
  // Drain reads until EAGAIN, so without IN_NONBLOCK it would block once the queue is empty.
  watch.fd_.Reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.fd_) return Error::Errno(errno, "inotify_init1");
  for (const std::string& path : paths) {
    std::string dir = DirName(path);
    int wd = ::inotify_add_watch(watch.fd_.get(), dir.c_str(), kEntryEvents | IN_ONLYDIR);
    if (wd < 0) return Error::PathErrno(errno, "inotify_add_watch", dir);
    // Paths in one directory share its descriptor, so the base name is kept to tell their events
    // apart. The -1 stands until watchFiles sets the file's own descriptor.
    watch.watches_.push_back(Watch{path, wd, BaseName(path), -1});
  }
  watch.watchFiles();
  return watch;
}

void FileWatch::watchFiles() {
  // The same file gives the same descriptor again; a file that is gone gives
  // none (its old watch ends by itself).
  for (Watch& w : watches_) w.fileWd = ::inotify_add_watch(fd_.get(), w.path.c_str(), kFileEvents);
}

Result<bool> FileWatch::Drain() {
  bool relevant = false;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return Error::Errno(errno, "read inotify");
    }
    if (n == 0) break;
    const size_t size = static_cast<size_t>(n);
    for (size_t off = 0; size - off >= sizeof(struct inotify_event);) {
      // Copied out rather than cast in place: nothing here relies on the
      // alignment of the events within the buffer.
      struct inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      const char* nameAt = buf + off + sizeof ev;
      const size_t nameSize = std::min<size_t>(ev.len, size - off - sizeof ev);
      off += sizeof ev + nameSize;
      // The kernel dropped events: something may have changed.
      if (ev.mask & IN_Q_OVERFLOW) {
        relevant = true;
        continue;
      }
      // The name is padded with zero bytes.
      const std::string_view name(nameAt, strnlen(nameAt, nameSize));
      if (ev.mask & IN_IGNORED) continue;
      const int wd = ev.wd;
      relevant = relevant || std::any_of(watches_.begin(), watches_.end(), [&](const Watch& w) {
                   return (w.dirWd == wd && w.name == name) || (w.fileWd == wd && name.empty());
                 });
    }
  }
  watchFiles();
  return relevant;
}

}  // namespace talvoro::base
