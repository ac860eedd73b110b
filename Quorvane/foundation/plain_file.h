// Reading a whole input file the user points the program at (conf-file,
// hosts file). Such a path may name anything: a FIFO would block the reader
// for ever, a device never ends, and a huge file would be held whole. Only a
// regular file is read, opened without blocking, and never more than the
// caller's cap. Any thread.
#pragma once

#include <cstddef>
#include <string>

enum class EPlainFileRead {
  Ok,
  OpenFailed,  // missing, unreadable, or a path under a regular file
  NotRegular,  // a folder, FIFO, socket or device (after links)
  TooBig,      // more than maxBytes
  ReadFailed,
};

// content is replaced only on Ok.
EPlainFileRead ReadPlainFile(const std::string& path, size_t maxBytes, std::string& content);
