#include "Quorvane/foundation/user_sid.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace {

TEST(UserSid, NamesComeFromTheUidAndTheHost) {
  CUserSid sid;
  std::wstring domain = L"x", user = L"y";
  EXPECT_FALSE(sid.GetNames(domain, user));
  ASSERT_TRUE(sid.Load());
  ASSERT_TRUE(sid.GetNames(domain, user));
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(user, std::wstring(pw->pw_name, pw->pw_name + std::char_traits<char>::length(pw->pw_name)));
  EXPECT_EQ(domain, std::wstring(host, host + std::char_traits<char>::length(host)));
}

// A dynamic user may have no password entry the process can see (no
// nss-systemd): it is named as systemd names it in $USER, and by its number
// where nothing names it, never left empty.
TEST(UserSid, AUidWithoutAnEntryIsNamedByUserElseByItsNumber) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a uid of no user";
  uid_t unknown = 61000;
  while (getpwuid(unknown)) ++unknown;
  const struct {
    const char* user;  // null: unset
    std::string want;
  } cases[] = {{"tarnwick-svc", "tarnwick-svc"}, {nullptr, std::to_string(unknown)}, {"", std::to_string(unknown)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      if (c.user) setenv("USER", c.user, 1);
      else unsetenv("USER");
      std::wstring domain, user;
      CUserSid sid;
      if (setresuid(unknown, unknown, unknown) != 0 || !sid.Load() || !sid.GetNames(domain, user) ||
          sid.Uid() != unknown)
        _exit(1);
      const std::string text(user.begin(), user.end());
      _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    close(fds[1]);
    char buffer[64] = {};
    const ssize_t got = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::string(buffer, got > 0 ? got : 0), c.want);
  }
}

}  // namespace
