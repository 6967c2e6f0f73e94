// FileWatch: a pollable descriptor that becomes readable when one of the
// watched paths is written, replaced (a rename or a link made over it),
// removed, or has its attributes changed.
//
// A path is watched through its directory, filtered by the entry's name, so
// that a file replaced by a rename is seen and a path that does not exist yet
// can be watched; and through the file itself, so that a write is seen even
// when the path reaches the file through a bind mount (whose writes the
// directory never hears of). The file's own watch follows the path to a new
// file after every Drain. Linux inotify.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace talvoro::base {

class FileWatch {
 public:
  // Watches each path's entry in its directory (directories that do not
  // exist are an error).
  static Result<FileWatch> Open(const std::vector<std::string>& paths);

  // Readable while events are pending.
  int Fd() const { return fd_.get(); }
  // Reads every pending event without blocking; true when one of them
  // concerns a watched path.
  Result<bool> Drain();

 private:
  struct Watch {
    std::string path;
    int dirWd = -1;
    std::string name;  // the entry's name in the watched directory
    int fileWd = -1;   // the file now at the path; -1 while there is none
  };
  void watchFiles();
  UniqueFd fd_;
  std::vector<Watch> watches_;
};

}  // namespace talvoro::base
