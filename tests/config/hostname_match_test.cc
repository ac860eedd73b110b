#include "Quorvane/config/hostname_match.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Quorvane/foundation/log.h"
#include "Quorvane/foundation/text_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

TEST(WildcardMatch, WholeTextAgainstWholePattern) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything.at.all", true},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "a", true},
      {"??", "a", false},
      {"exam?le.com", "example.com", true},
      {"exam?le.com", "examle.com", false},
      {"*.example.com", "host.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", true},
      {"*.example.com", "badexample.com", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*b*c", "acb", false},
      {"*a", "baaa", true},
      {"*ab", "aab", true},   // the star must give back one byte
      {"a*", "b", false},
      {"**", "", true},
      {"*?*", "", false},
      {"*?*", "x", true},
      {"A.com", "a.com", false},  // byte for byte, no case folding
      {"a*", "a*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match);
  }
}

// Query names come in their escaped text form: an escaped "." lies inside a
// label, and an escape is one byte, so a mask sees the labels the wire has.
TEST(WildcardMatch, EscapedNamesMatchByTheirLabels) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.evil.test", "x\\000.evil.test", true},
      {"*.evil.test", "a\\\\.evil.test", true},     // a label ending in "\"
      {"*.evil.test", "a\\.evil.test", false},      // one label "a.evil", under test
      {"*.test", "a\\.evil.test", true},
      {"*evil.test", "a\\.evil.test", true},        // as "*evil.test" takes "xevil.test"
      {"a?evil.test", "a\\.evil.test", true},       // "?" is one byte, the escaped "."
      {"a.evil.test", "a\\.evil.test", false},
      {"a\\.evil.test", "a\\.evil.test", true},
      {"a\\046evil.test", "a\\.evil.test", true},   // two spellings of one byte
      {"x?.evil.test", "x\\000.evil.test", true},
      {"x.evil.test", "x\\000.evil.test", false},
      {"www.bypass.test", "www.bypass.test\\000.example.test", false},
      {"www.bypass.test*", "www.bypass.test\\000.example.test", true},
      {"*", "\\013\\010.\\255", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.text);
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match);
  }
}

TEST(WildcardMatch, PathologicalMasksStayWithinLengthProduct) {
  const std::string text(2000, 'a');
  for (const std::string& pattern : {std::string("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b"), "*" + std::string(40, 'a') + "b"}) {
    SCOPED_TRACE(pattern);
    uint64_t steps = 0;
    EXPECT_FALSE(hostname_match_detail::WildcardMatchCounted(pattern, text, steps));
    EXPECT_LE(steps, (text.size() + 1) * (pattern.size() + 1));
  }
}

class HostsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::list<SLogLine> drop;
    SwapLogQueue(drop, true);
    g_LogLevelScreen = LogNormal;
    g_LogLevelFile = 0;
  }
  void TearDown() override { g_LogLevelScreen = LogNormal; }
  std::wstring Path(const std::string& name) { return Utf8ToWide((m_folder.Path() / name).string()); }

  testsupport::TempFolder m_folder;
  HostnameSet m_exact, m_masks;
  std::wstring m_error;
};

TEST_F(HostsFileTest, ReadsNamesAfterAddressesAndSkipsComments) {
  testsupport::WriteBytes(m_folder.Path() / "hosts",
                 "# comment line\r\n"
                 "0.0.0.0 ads.example\r\n"
                 "   \r\n"
                 "\r\n"
                 "   # indented comment\n"
                 "Tracker.Example\n"
                 ":: v6.example extra.example\n"
                 "2001:db8::1 V6b.Example\n"
                 "127.0.0.1\ttabbed.example\n"
                 "  *.Wild.example  trailing\n"
                 "0.0.0.0  two-blanks.example\n"
                 "0.0.0.0\n"
                 "last.example");
  ASSERT_TRUE(LoadHostsFile(Path("hosts"), m_exact, m_masks, m_error)) << WideToUtf8(m_error);
  EXPECT_EQ(m_exact, (HostnameSet{"ads.example", "last.example", "tabbed.example", "tracker.example",
                                  "two-blanks.example", "v6.example", "v6b.example"}));
  EXPECT_EQ(m_masks, HostnameSet{"*.wild.example"});
}

// The common published forms: address, TAB, name; columns aligned with
// several blanks; TABs anywhere a blank may be.
TEST_F(HostsFileTest, TabsSeparateLikeBlanks) {
  testsupport::WriteBytes(m_folder.Path() / "hosts",
                          "0.0.0.0\tads.example\n"
                          "\t# indented by a tab\n"
                          "\t\n"
                          "::\tv6.example\tlater.example\n"
                          "\tTracker.Example\tcomment\n"
                          "0.0.0.0 \taligned.example\n"
                          "127.0.0.1\t\tsecond.example\n"
                          "0.0.0.0   \n"
                          "*.wild.example\t# note\n");
  ASSERT_TRUE(LoadHostsFile(Path("hosts"), m_exact, m_masks, m_error)) << WideToUtf8(m_error);
  EXPECT_EQ(m_exact,
            (HostnameSet{"ads.example", "aligned.example", "second.example", "tracker.example", "v6.example"}));
  EXPECT_EQ(m_masks, HostnameSet{"*.wild.example"});
}

// Lines that hold no host name are skipped, and the log counts them once
// for the file: a list in another format does not pass unseen.
TEST_F(HostsFileTest, LinesWithoutAHostNameAreCountedOnce) {
  testsupport::WriteBytes(m_folder.Path() / "hosts",
                          "<html><body>\n"
                          "# a comment\n"
                          "\n"
                          "0.0.0.0\n"
                          "http://ads.example/list.txt\n"
                          "ok.example\n"
                          "0.0.0.0 100%.example\n");
  testsupport::LogCapture log(LogError);
  ASSERT_TRUE(LoadHostsFile(Path("hosts"), m_exact, m_masks, m_error)) << WideToUtf8(m_error);
  EXPECT_EQ(m_exact, HostnameSet{"ok.example"});
  EXPECT_EQ(log.TakeTexts(),
            std::vector<std::wstring>{L"Hosts file " + Path("hosts") + L": 4 line(s) that hold no host name skipped."});
  testsupport::WriteBytes(m_folder.Path() / "clean", "# only names\nok.example\n");
  ASSERT_TRUE(LoadHostsFile(Path("clean"), m_exact, m_masks, m_error));
  EXPECT_TRUE(log.TakeTexts().empty());
}

TEST_F(HostsFileTest, NamesKeepTheFileBytes) {
  testsupport::WriteBytes(m_folder.Path() / "hosts", "0.0.0.0 Caf\xC3\xA9.Example\n");
  ASSERT_TRUE(LoadHostsFile(Path("hosts"), m_exact, m_masks, m_error));
  EXPECT_EQ(m_exact, HostnameSet{"caf\xC3\xA9.example"});
}

// The root's final dot goes; a dot escaped inside the last label stays.
TEST_F(HostsFileTest, AFinalDotIsTheSameName) {
  testsupport::WriteBytes(m_folder.Path() / "hosts", "0.0.0.0 Evil.Test.\n*.ads.test.\nodd\\.\nodd2\\\\.\n.\n");
  ASSERT_TRUE(LoadHostsFile(Path("hosts"), m_exact, m_masks, m_error)) << WideToUtf8(m_error);
  EXPECT_EQ(m_exact, (HostnameSet{".", "evil.test", "odd\\.", "odd2\\\\"}));
  EXPECT_EQ(m_masks, HostnameSet{"*.ads.test"});
}

TEST_F(HostsFileTest, AByteOrderMarkIsNotPartOfTheFirstName) {
  testsupport::WriteBytes(m_folder.Path() / "bom", "\xEF\xBB\xBF" "first.example\n0.0.0.0 second.example\n");
  testsupport::WriteBytes(m_folder.Path() / "bom_address", "\xEF\xBB\xBF" "0.0.0.0 first.example\n");
  for (const char* name : {"bom", "bom_address"}) {
    SCOPED_TRACE(name);
    HostnameSet exact, masks;
    ASSERT_TRUE(LoadHostsFile(Path(name), exact, masks, m_error)) << WideToUtf8(m_error);
    EXPECT_EQ(exact.count("first.example"), 1u);
    EXPECT_EQ(exact.size(), std::string(name) == "bom" ? 2u : 1u);
  }
}

// A name no query can carry is not kept: a file of one endless line holds
// nothing, and a long mask is kept only while its fixed part could match.
TEST_F(HostsFileTest, NamesLongerThanAnyQueryAreLeftOut) {
  const std::string longest(253, 'a'), tooLong(254, 'a');
  testsupport::WriteBytes(m_folder.Path() / "hosts", longest + "\n" + tooLong + "\n*" + tooLong + "\n*" +
                                                         std::string(255, 'b') + "\n");
  ASSERT_TRUE(LoadHostsFile(Path("hosts"), m_exact, m_masks, m_error)) << WideToUtf8(m_error);
  EXPECT_EQ(m_exact, HostnameSet{longest});
  EXPECT_EQ(m_masks, HostnameSet{"*" + tooLong});
  testsupport::WriteBytes(m_folder.Path() / "line", std::string(1 << 20, 'x'));
  HostnameSet exact, masks;
  EXPECT_FALSE(LoadHostsFile(Path("line"), exact, masks, m_error));
  EXPECT_EQ(m_error, L"No hostnames loaded from file " + Path("line"));
}

// Only a regular file is read: a FIFO would block for ever and a device
// never ends. Each is refused at once, also through a link.
TEST_F(HostsFileTest, OnlyRegularFilesAreRead) {
  ASSERT_EQ(mkfifo((m_folder.Path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", m_folder.Path() / "zero");
  for (const char* name : {"fifo", "zero"}) {
    SCOPED_TRACE(name);
    HostnameSet exact, masks;
    EXPECT_FALSE(LoadHostsFile(Path(name), exact, masks, m_error));
    EXPECT_EQ(m_error, L"Could not open file for reading " + Path(name));
  }
}

TEST_F(HostsFileTest, TheFilesOfOneListShareOneSizeBudget) {
  testsupport::WriteBytes(m_folder.Path() / "ten", "a.example\n");  // 10 bytes
  size_t left = 25;
  ASSERT_TRUE(LoadHostsFile(Path("ten"), m_exact, m_masks, m_error, left));
  ASSERT_TRUE(LoadHostsFile(Path("ten"), m_exact, m_masks, m_error, left));
  EXPECT_EQ(left, 5u);
  EXPECT_FALSE(LoadHostsFile(Path("ten"), m_exact, m_masks, m_error, left));
  EXPECT_EQ(m_error, L"The file " + Path("ten") + L" is too big (the hosts files of one list hold at most 64 MB).");

  // Alone, a file past the whole budget fails without being read.
  std::filesystem::resize_file(m_folder.Path() / "ten", kMaxHostsFileBytes + 1);
  EXPECT_FALSE(LoadHostsFile(Path("ten"), m_exact, m_masks, m_error));
  EXPECT_EQ(m_error.rfind(L"The file " + Path("ten") + L" is too big", 0), 0u);
}

TEST_F(HostsFileTest, FilesThatCannotBeReadFail) {
  testsupport::WriteBytes(m_folder.Path() / "plain", "a.example\n");
  testsupport::WriteBytes(m_folder.Path() / "comments", "# nothing\r\n\r\n   \n");
  struct Case {
    const char* name;
    std::wstring path;
    std::wstring error;
  };
  const Case cases[] = {
      {"missing", Path("missing"), L"Could not open file for reading " + Path("missing")},
      {"folder", Path(""), L"Could not open file for reading " + Path("")},
      {"under_a_file", Path("plain/x"), L"Could not open file for reading " + Path("plain/x")},
      {"only_comments", Path("comments"), L"No hostnames loaded from file " + Path("comments")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostnameSet exact, masks;
    std::wstring error;
    EXPECT_FALSE(LoadHostsFile(c.path, exact, masks, error));
    EXPECT_EQ(error, c.error);
  }
  // Names from an earlier file of the same list are enough.
  m_exact.insert("earlier.example");
  EXPECT_TRUE(LoadHostsFile(Path("comments"), m_exact, m_masks, m_error));
}

TEST_F(HostsFileTest, LogsTheLoadedSetsAtDebugLevel) {
  testsupport::WriteBytes(m_folder.Path() / "hosts", "b.example\na.example\n*.m.example\n");
  ASSERT_TRUE(LoadHostsFile(Path("hosts"), m_exact, m_masks, m_error));
  std::list<SLogLine> lines;
  SwapLogQueue(lines, true);
  EXPECT_TRUE(lines.empty());

  g_LogLevelScreen = LogDebug;
  ASSERT_TRUE(LoadHostsFile(Path("hosts"), m_exact, m_masks, m_error));
  SwapLogQueue(lines, true);
  std::vector<std::wstring> texts;
  for (const auto& line : lines) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"The following hostnames were loaded from file " + Path("hosts"),
                                              L"a.example", L"b.example",
                                              L"The following hostname masks were loaded from file " + Path("hosts"),
                                              L"*.m.example"}));
}

}  // namespace
