// The log writer on a really full disk: a small tmpfs of its own, in a
// mount namespace of the test process, so that nothing outlives the test.
// Needs root (CAP_SYS_ADMIN); skipped, with the reason, where it cannot mount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>

#include "Quorvane/foundation/log_writer.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;

constexpr char kStamp[] = "[2023.11.14 22:13:20] ";  // 1'700'000'000 in UTC

std::string OnDisk(const std::string& text) { return kStamp + text + "\r\n"; }
SLogLine Line(const std::string& text) {
  return SLogLine{1'700'000'000, std::wstring(text.begin(), text.end()), false};
}

TEST(LogWriterFullDisk, LinesWaitWholeUntilThereIsRoomAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "cannot make a mount namespace: " << strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
  setenv("TZ", "UTC", 1);
  tzset();
  testsupport::TempFolder folder;
  ASSERT_EQ(mount("tmpfs", folder.Path().c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << strerror(errno);
  struct SUnmount {
    const fs::path& at;
    ~SUnmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{folder.Path()};

  // Fill the disk but for one page: some lines fit, then none.
  const fs::path filler = folder.Path() / "filler";
  {
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    off_t size = 0;
    while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += 4096;
    ASSERT_EQ(::ftruncate(fd, size - 4096), 0);
    ::close(fd);
  }
  int errors[2];
  ASSERT_EQ(::pipe2(errors, O_CLOEXEC), 0);
  ::fcntl(errors[0], F_SETFL, O_NONBLOCK);
  CLogFileWriter writer(errors[1]);
  std::list<SLogLine> batch;
  std::string all;
  for (int i = 0; i < 400; ++i) {
    const std::string text = "line " + std::to_string(i) + std::string(40, '-');
    batch.push_back(Line(text));
    all += OnDisk(text);
  }
  writer.WriteBatch(batch, folder.Path().wstring());
  writer.WriteBatch({}, folder.Path().wstring());  // tried again, said once

  const fs::path log = folder.Path() / "Tarnwick Log.txt";
  const std::string written = ReadBytes(log);
  EXPECT_GT(written.size(), 0u);
  EXPECT_LT(written.size(), all.size());
  EXPECT_EQ(written, all.substr(0, written.size()));  // whole lines only
  size_t lines = 0;
  for (size_t at = 0; (at = written.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(writer.Waiting(), 400 - lines);
  char said[1024] = {};
  ssize_t n = ::read(errors[0], said, sizeof said - 1);
  EXPECT_EQ(std::string(said, n > 0 ? static_cast<size_t>(n) : 0),
            "Cannot write the log file " + log.string() +
                ": No space left on device. Its lines wait and are written when it can be.\n");

  fs::remove(filler);
  writer.WriteBatch({}, folder.Path().wstring());
  EXPECT_EQ(ReadBytes(log), all);
  EXPECT_EQ(writer.Waiting(), 0u);

  ::close(errors[0]);
  ::close(errors[1]);
}

}  // namespace
