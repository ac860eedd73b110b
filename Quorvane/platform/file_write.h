// Writing whole buffers to a descriptor: write(2) may stop short or be
// interrupted, and every caller wants all or nothing reported. And the
// temporary files a save writes beside the file it then replaces.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// False on the first failing write (errno tells why); bytes written before
// it stay written.
bool WriteFully(int fd, std::string_view bytes);

// For a descriptor that another process may hold up (a pipe, the journal's
// socket): waits at most timeoutMs in all for room and writes no more at a
// time than the room promised, so it never blocks past the time. False when
// the time ran out or a write failed. The descriptor's flags are not
// touched: others share them.
bool WriteWithin(int fd, std::string_view bytes, int timeoutMs);

// Creates "<target>.tmp<pid>.<n>" beside target, exclusively, mode 0666
// before the umask; -1 (errno set) when none could be made. Temporary files
// of target that saves of processes no longer running left behind (a
// process killed in mid-save never removes its own) are removed first; one
// whose process still runs is kept, and so are this process's own saves in
// progress.
int CreateSaveTemp(const std::filesystem::path& target, std::string& name);
// The temporary file is done with: renamed over its target or removed.
void ReleaseSaveTemp(const std::string& name);

}  // namespace platform
