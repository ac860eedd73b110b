#include "PalvexDrv/host/process_identity.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/temp_folder.h"

namespace {

TEST(UnixUserSid, IsRevision1WithAuthority22Then1AndTheUid) {
  std::vector<uint8_t> want = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 0x03, 0, 0};
  EXPECT_EQ(UnixUserSid(1000), want);
  EXPECT_EQ(UnixUserSid(0).size(), 16u);
}

TEST(Utf16LeWithNul, EncodesEveryLengthAndReplacesBadBytes) {
  struct SCase {
    const char* name;
    std::string utf8;
    std::vector<uint8_t> want;
  };
  const SCase cases[] = {
      {"empty", "", {0, 0}},
      {"ascii", "/a", {'/', 0, 'a', 0, 0, 0}},
      {"two_bytes", "\xC3\xA9", {0xE9, 0, 0, 0}},
      {"three_bytes", "\xE2\x82\xAC", {0xAC, 0x20, 0, 0}},
      {"surrogate_pair", "\xF0\x9F\x98\x80", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}},
      {"lone_continuation", "\x80z", {0xFD, 0xFF, 'z', 0, 0, 0}},
      {"cut_short", "\xE2\x82", {0xFD, 0xFF, 0xFD, 0xFF, 0, 0}},
      {"overlong", "\xC0\xAF", {0xFD, 0xFF, 0xFD, 0xFF, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16LeWithNul(c.utf8), c.want);
  }
}

TEST(ProcessImagePath, IsTheExeLinkAndNothingForAGoneProcess) {
  EXPECT_EQ(ProcessImagePath(getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(ProcessImagePath(0x7FFFFFF0).has_value());
}

uint64_t InodeOf(int fd) {
  struct stat info;
  fstat(fd, &info);
  return info.st_ino;
}

TEST(SocketOwnerFinder, FindsASocketWhateverTheHintAndVouchesOnlyWhileItIsHeld) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  uint64_t inode = InodeOf(fd);
  CSocketOwnerFinder finder;
  EXPECT_EQ(finder.Find(inode, getpid()), getpid());
  EXPECT_EQ(finder.Find(inode, 1 << 30), getpid());  // a wrong hint
  EXPECT_EQ(finder.Find(inode, 0), getpid());
  EXPECT_EQ(finder.FullScans(), 0u);
  close(fd);
  EXPECT_FALSE(finder.Find(inode, getpid()).has_value());  // closed: what was seen does not vouch for it
}

// A /proc of its own: processes as folders, descriptors as links.
class FakeProc {
 public:
  FakeProc() { std::filesystem::create_directories(Root()); }
  const std::filesystem::path& Root() const { return m_folder.Path(); }
  void Set(pid_t pid, int fd, const std::string& target) {
    auto folder = Root() / std::to_string(pid) / "fd";
    std::filesystem::create_directories(folder);
    std::error_code ec;
    std::filesystem::remove(folder / std::to_string(fd), ec);
    std::filesystem::create_symlink(target, folder / std::to_string(fd));
  }
  void Socket(pid_t pid, int fd, uint64_t inode) { Set(pid, fd, "socket:[" + std::to_string(inode) + "]"); }
  void Close(pid_t pid, int fd) { std::filesystem::remove(Root() / std::to_string(pid) / "fd" / std::to_string(fd)); }
  void End(pid_t pid) { std::filesystem::remove_all(Root() / std::to_string(pid)); }

 private:
  testsupport::TempFolder m_folder;
};

// The program (pid 100) holds 2000 long-lived sockets on 3 and up; a
// client (pid 200) with a hole at 1 and the program open new ones. Every 'reads' bound is far below 2000:
// the long-lived descriptors are not read again.
class OwnerWithManyHeld : public ::testing::Test {
 protected:
  static constexpr pid_t kProgram = 100, kClient = 200;
  static constexpr int kHeld = 2000;
  void SetUp() override {
    for (int fd : {0, 2}) m_proc.Set(kClient, fd, "/dev/null");
    for (int fd = 3; fd < 3 + kHeld; ++fd) m_proc.Socket(kProgram, fd, 1000 + fd);
    m_proc.Socket(kClient, 3, 500);
    ASSERT_EQ(m_finder.Find(1000 + 3 + kHeld - 1, kProgram), kProgram);  // learns both
    ASSERT_EQ(m_finder.Processes(), 2u);
  }
  // The owner of inode, and how many links it took to find.
  std::pair<std::optional<pid_t>, size_t> Find(uint64_t inode, const std::function<bool()>& stillOpen = {}) {
    size_t before = m_finder.LinksRead();
    auto owner = m_finder.Find(inode, kProgram, stillOpen);
    return {owner, m_finder.LinksRead() - before};
  }

  FakeProc m_proc;
  CSocketOwnerFinder m_finder{m_proc.Root()};
};

TEST_F(OwnerWithManyHeld, NewSocketsOfTheClientAndTheProgramCostAFewReads) {
  struct SStep {
    const char* name;
    pid_t pid;
    int fd;
    uint64_t inode;
  };
  const SStep steps[] = {
      {"client_new_number", kClient, 4, 501},
      {"client_same_number_again", kClient, 4, 502},
      {"client_lower_free_number", kClient, 1, 503},
      {"program_new_number", kProgram, 3 + kHeld, 504},
      {"program_same_number_again", kProgram, 3 + kHeld, 505},
      {"program_hole_below", kProgram, 0, 506},
  };
  for (const SStep& s : steps) {
    SCOPED_TRACE(s.name);
    m_proc.Socket(s.pid, s.fd, s.inode);
    auto [owner, reads] = Find(s.inode);
    EXPECT_EQ(owner, s.pid);
    EXPECT_LE(reads, 20u);
  }
  // A third process, never seen: found by listing, still without the
  // program's long-lived descriptors.
  m_proc.Socket(300, 7, 507);
  auto [owner, reads] = Find(507);
  EXPECT_EQ(owner, 300);
  EXPECT_LE(reads, 20u);
  EXPECT_EQ(m_finder.FullScans(), 0u);
}

TEST_F(OwnerWithManyHeld, ALongLivedNumberReusedIsFoundByReadingEverythingOnlyWhileTheSocketIsOpen) {
  m_proc.Close(kProgram, 10);
  m_proc.Socket(kProgram, 10, 600);
  auto [gone, fewReads] = Find(600, [] { return false; });
  EXPECT_FALSE(gone.has_value());
  EXPECT_EQ(m_finder.FullScans(), 0u);
  EXPECT_LE(fewReads, 20u);

  auto [owner, reads] = Find(600, [] { return true; });
  EXPECT_EQ(owner, kProgram);
  EXPECT_EQ(m_finder.FullScans(), 1u);
  EXPECT_GT(reads, 0u);
  // Now known where it is.
  EXPECT_EQ(Find(600).second, 1u);
}

TEST_F(OwnerWithManyHeld, AnEndedProcessIsForgottenAndNamesNoOwner) {
  m_proc.End(kClient);
  EXPECT_FALSE(Find(500).first.has_value());
  EXPECT_EQ(m_finder.Processes(), 1u);
  // Its pid taken by a new process holding other things.
  m_proc.Socket(kClient, 3, 700);
  EXPECT_EQ(Find(700).first, kClient);
  EXPECT_FALSE(Find(500).first.has_value());
}

// With every known descriptor taken as long-lived, a socket that reuses
// one is found in the second pass; one that is gone is not vouched for.
TEST(SocketOwnerFinder, ASocketOnAReusedDescriptorIsStillFoundInTheHint) {
  for (int64_t stableMs : {int64_t{0}, CSocketOwnerFinder::kStableMs}) {
    SCOPED_TRACE(stableMs);
    CSocketOwnerFinder finder("/proc", stableMs);
    int first = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(first, 0);
    const uint64_t firstInode = InodeOf(first);
    EXPECT_EQ(finder.Find(firstInode, getpid()), getpid());
    close(first);
    int second = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(second, first) << "the lowest free descriptor is reused";
    EXPECT_EQ(finder.Find(InodeOf(second), getpid()), getpid());
    EXPECT_EQ(finder.FullScans(), 0u);
    EXPECT_FALSE(finder.Find(firstInode, getpid()).has_value());
    close(second);
  }
}

}  // namespace
