#include "Quorvane/platform/system_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace platform;

TEST(SystemErrors, MapsErrnoToBothColumns) {
  struct Case { const char* name; int error; uint32_t winsock, win32; };
  const Case cases[] = {
      {"refused", ECONNREFUSED, 10061, 1225},
      {"reset", ECONNRESET, 10054, 64},
      {"message_size", EMSGSIZE, 10040, 234},
      {"invalid", EINVAL, 10022, 87},
      {"would_block", EAGAIN, 10035, 997},
      {"canceled", ECANCELED, 10022, 995},  // no Winsock row: falls back to 10022
      {"timed_out", ETIMEDOUT, 10060, 121},
      {"unknown", 4095, 10022, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WinsockErrorFromErrno(c.error), c.winsock);
    EXPECT_EQ(Win32ErrorFromErrno(c.error), c.win32);
  }
}

TEST(SystemErrors, WSAGetLastErrorReadsErrno) {
  errno = EADDRINUSE;
  EXPECT_EQ(WSAGetLastError(), 10048u);
}

TEST(SystemErrors, MessagesForBothKindsOfNumber) {
  EXPECT_EQ(SystemErrorMessage(10061), L"Connection refused");
  EXPECT_EQ(SystemErrorMessage(1225), L"Connection refused");
  EXPECT_EQ(SystemErrorMessage(1234), L"Connection refused");
  EXPECT_EQ(SystemErrorMessage(234), L"Message too long");
  EXPECT_EQ(SystemErrorMessage(64), L"Connection reset by peer");
  EXPECT_EQ(SystemErrorMessage(258), L"The wait operation timed out");
  EXPECT_EQ(SystemErrorMessage(0), L"Success");
  EXPECT_EQ(SystemErrorMessage(0xdeadbeef), L"");
}

// What a log line says of a failure: the reason in words, from the errno
// where one came with the number (several share one number), and the number.
TEST(SystemErrors, FailureTextsGiveTheReasonAndKeepTheNumber) {
  struct Case { const char* name; std::wstring got, want; };
  const Case cases[] = {
      {"winsock_number", FailureText(L"connect to 192.0.2.1:53", 10051),
       L"connect to 192.0.2.1:53 failed: Network is unreachable (10051)"},
      {"win32_number", FailureText(L"connect to [2001:db8::1]:853", 1225),
       L"connect to [2001:db8::1]:853 failed: Connection refused (1225)"},
      {"errno_names_the_shared_number", SystemErrorText(1231, ENETDOWN), L"Network is down (1231)"},
      {"shared_number_alone", SystemErrorText(1231), L"Network is unreachable (1231)"},
      {"aborted", SystemErrorText(995), L"Operation canceled (995)"},
      {"after_shutdown", SystemErrorText(10058), L"Cannot send after transport endpoint shutdown (10058)"},
      {"socket_errno", SocketErrorText(ECONNREFUSED), L"Connection refused (10061)"},
      {"socket_errno_without_row", SocketErrorText(ENOENT), L"No such file or directory (10022)"},
      {"no_words", SystemErrorText(317), L"error 317"},
      {"errno_alone", ErrnoText(ENOTDIR), L"Not a directory (20)"},
      {"unknown_errno", ErrnoText(4095), L"error 4095"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
