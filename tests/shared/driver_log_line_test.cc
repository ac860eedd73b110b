#include "shared/driver_log_line.h"

#include <gtest/gtest.h>

#include "shared/driver_requests.h"
#include "shared/ntstatus.h"

namespace {

struct SLogCase {
  const char* name;
  const char* text;
  uint64_t status, value;
  const char* line;
};

void PrintTo(const SLogCase& c, std::ostream* os) { *os << c.name; }

class DriverLog : public ::testing::TestWithParam<SLogCase> {};

TEST_P(DriverLog, NamesWhatPalvexdrvDidAndWhy) {
  const SLogCase& c = GetParam();
  EXPECT_EQ(DriverLogLine(c.text, c.status, c.value), c.line);
}

INSTANTIATE_TEST_SUITE_P(Records, DriverLog, ::testing::Values(
    SLogCase{"injection", "88:FwpsInjectTransport(Receive/Send)Async0 failed", 0xC0000225, 1,
             "88:raw-socket send of the packet failed: no such flow (error = 0xC0000225, answer = 1)"},
    SLogCase{"request_by_name", "348:Error at TvnEvtIoDeviceControl", 0xC00000F0, IOCTL_PALVEX_INJECT_UDP,
             "348:request on the control socket failed: wrong length field (error = 0xC00000F0, request = InjectUdp)"},
    SLogCase{"unknown_request", "348:Error at TvnEvtIoDeviceControl", 0xC000000D, 0x120028,
             "348:request on the control socket failed: invalid parameter or malformed packet "
             "(error = 0xC000000D, request = 1179688)"},
    SLogCase{"placeholder_status", "38:FWPS_METADATA_FIELD_PROCESS_ID missing for layer", 0xC0000001, 3,
             "38:no process owns the DNS flow (its socket closed first): passed unfiltered "
             "(error = 0xC0000001, count = 3)"},
    SLogCase{"netfilter", "215:FwpmFilterAdd0 failed", 0xC0220035, 9,
             "215:installing the netfilter rules and NFQUEUE failed: invalid parameter (error = 0xC0220035, param = 9)"},
    SLogCase{"no_line_number", "FixedValuesGetPort failed", 0, 44, "reading the packet's port failed (param = 44)"},
    SLogCase{"own_text_kept", "55:boom", 0xC0000001, 7, "55:boom (error = 0xC0000001, param = 7)"},
    SLogCase{"digits_only", "12", 0xC0000017, 0, "12: out of memory (error = 0xC0000017, param = 0)"},
    SLogCase{"information", "Tavrin stopped.", 1, 2, "Tavrin stopped. (error = 0x00000001, param = 2)"},
    SLogCase{"wider_than_a_status", "1:x", 0x1C0000225ull, 0, "1:x (error = 0x1C0000225, param = 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DriverRequestName, NamesTheNineRequestsOnly) {
  EXPECT_STREQ(DriverRequestName(IOCTL_PALVEX_START), "Start");
  EXPECT_STREQ(DriverRequestName(IOCTL_PALVEX_GET_EVENT), "GetEvent");
  EXPECT_STREQ(DriverRequestName(IOCTL_PALVEX_INJECT_TCP), "InjectTcp");
  EXPECT_EQ(DriverRequestName(0x120000), nullptr);  // function 0
  EXPECT_EQ(DriverRequestName(0x120028), nullptr);  // function 10
  EXPECT_EQ(DriverRequestName(IOCTL_PALVEX_START | 1), nullptr);  // another method
}

}  // namespace
