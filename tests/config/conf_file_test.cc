#include "Quorvane/config/conf_file.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Quorvane/config/rule_processor.h"
#include "Quorvane/foundation/address_utils.h"
#include "Quorvane/foundation/net_interfaces.h"
#include "Quorvane/platform/net_adapters.h"
#include "tests/config/conf_test_util.h"

namespace {

using ConfRead = testsupport::ConfFileTest;
using ConfSave = testsupport::ConfFileTest;

using testsupport::ConfData;
using testsupport::ConfText;
using testsupport::LoadConfText;
using testsupport::TempFolder;
using testsupport::WidePath;

TEST(ConfNumbers, LeadingDigitsWithinTheTypesRange) {
  struct Case {
    const char* text;
    bool u32ok;
    uint32_t u32;
    bool u16ok;
    uint16_t u16;
    bool i32ok;
    int32_t i32;
  };
  const Case cases[] = {
      {"0", true, 0, true, 0, true, 0},
      {"853x", true, 853, true, 853, true, 853},
      {"00012", true, 12, true, 12, true, 12},
      {"65535", true, 65535, true, 65535, true, 65535},
      {"65536", true, 65536, false, 0, true, 65536},
      {"2147483647", true, 2147483647, false, 0, true, 2147483647},
      {"2147483648", true, 2147483648u, false, 0, false, 0},
      {"4294967295", true, 4294967295u, false, 0, false, 0},
      {"4294967296", false, 0, false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0, false, 0},
      {"-1", false, 0, false, 0, true, -1},
      {"-2147483648", false, 0, false, 0, true, INT32_MIN},
      {"-2147483649", false, 0, false, 0, false, 0},
      {"-0", false, 0, false, 0, true, 0},
      {"-", false, 0, false, 0, false, 0},
      {"--1", false, 0, false, 0, false, 0},
      {"", false, 0, false, 0, false, 0},
      {"abc", false, 0, false, 0, false, 0},
      {" 5", false, 0, false, 0, false, 0},
      {"+5", false, 0, false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t u32 = 7;
    uint16_t u16 = 7;
    int32_t i32 = 7;
    EXPECT_EQ(ParseNumber(c.text, u32), c.u32ok);
    EXPECT_EQ(u32, c.u32ok ? c.u32 : 7u);
    EXPECT_EQ(ParseNumber(c.text, u16), c.u16ok);
    EXPECT_EQ(u16, c.u16ok ? c.u16 : 7);
    EXPECT_EQ(ParseNumber(c.text, i32), c.i32ok);
    EXPECT_EQ(i32, c.i32ok ? c.i32 : 7);
  }
}

TEST(ConfFamily, OnlyTheFilesTwoAndTwentyThree) {
  uint32_t native = 99;
  EXPECT_TRUE(ConfFamilyToNative(2, native));
  EXPECT_EQ(native, static_cast<uint32_t>(AF_INET));
  EXPECT_TRUE(ConfFamilyToNative(23, native));
  EXPECT_EQ(native, static_cast<uint32_t>(AF_INET6));
  for (int32_t other : {0, 10, 24, -2}) {  // 10 is the native AF_INET6
    EXPECT_FALSE(ConfFamilyToNative(other, native)) << other;
    EXPECT_EQ(native, static_cast<uint32_t>(AF_INET6));
  }
  EXPECT_EQ(NativeFamilyToConf(AF_INET), 2);
  EXPECT_EQ(NativeFamilyToConf(AF_INET6), 23);
  EXPECT_EQ(NativeFamilyToConf(0), 0);
  EXPECT_EQ(NativeFamilyToConf(AF_UNIX), 0);
}

TEST(ConfAttributes, AbsentInvalidAndMandatory) {
  CXmlDoc element(L"Rule");
  element.AddAttribute("flag", "true");
  element.AddAttribute("off", "false");
  element.AddAttribute("word", "TRUE");
  element.AddAttribute("count", "12abc");
  element.AddAttribute("neg", "-3");
  element.AddAttribute("text", "B\xC3\xBCro");

  bool flag = false;
  EXPECT_TRUE(element.GetAttributeBool("flag", flag, true));
  EXPECT_TRUE(flag);
  EXPECT_TRUE(element.GetAttributeBool("off", flag, true));
  EXPECT_FALSE(flag);
  flag = true;
  EXPECT_FALSE(element.GetAttributeBool("word", flag, false));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(element.GetAttributeBool("absent", flag, false));

  uint32_t count = 5;
  EXPECT_TRUE(element.GetAttributeUInt("count", count, true));
  EXPECT_EQ(count, 12u);
  EXPECT_FALSE(element.GetAttributeUInt("neg", count, false));
  EXPECT_EQ(count, 12u);
  int32_t neg = 0;
  EXPECT_TRUE(element.GetAttributeInt("neg", neg));
  EXPECT_EQ(neg, -3);
  EXPECT_FALSE(element.GetAttributeInt("text", neg));
  EXPECT_EQ(neg, -3);

  std::wstring wide;
  EXPECT_TRUE(element.GetAttributeW("text", wide, true));
  EXPECT_EQ(wide, L"B\u00fcro");

  auto messageOf = [](const std::function<void()>& call) {
    try {
      call();
    } catch (const CXmlDoc::XmlExc& e) {
      return e.Message();
    }
    return std::wstring(L"no exception");
  };
  const std::wstring incorrect = L"Incorrect value of attribute \"word\" of node <Rule>.";
  EXPECT_EQ(messageOf([&] { element.GetAttributeBool("word", flag, true); }), incorrect);
  EXPECT_EQ(messageOf([&] { element.GetAttributeUInt("neg", count, true); }),
            L"Incorrect value of attribute \"neg\" of node <Rule>.");
  const std::wstring missing = L"The mandatory attribute \"enabled\" not found in node <Rule>.";
  std::string narrow;
  EXPECT_EQ(messageOf([&] { element.GetAttribute("enabled", narrow, true); }), missing);
  EXPECT_EQ(messageOf([&] { element.GetAttributeW("enabled", wide, true); }), missing);
  EXPECT_EQ(messageOf([&] { element.GetAttributeBool("enabled", flag, true); }), missing);
  EXPECT_EQ(messageOf([&] { element.GetAttributeUInt("enabled", count, true); }), missing);

  EXPECT_TRUE(element.GetChildren(L"DnsServer").empty());
}

TEST(ConfAttributes, SettersWriteTheFilesFormsAndKeepTheFirstValue) {
  CXmlDoc element(L"DnsServer");
  element.SetAttributeUInt("id", 4294967295u);
  element.SetAttributeInt("delay", -60);
  element.SetAttributeBool("on", true);
  element.SetAttributeBool("off", false);
  element.SetAttributeW("name", L"B\u00fcro \U0001F600");
  element.SetAttribute("id", "1");
  element.SetAttributeBool("on", false);
  EXPECT_EQ(element.m_attributes.at("id"), "4294967295");
  EXPECT_EQ(element.m_attributes.at("delay"), "-60");
  EXPECT_EQ(element.m_attributes.at("on"), "1");
  EXPECT_EQ(element.m_attributes.at("off"), "0");
  EXPECT_EQ(element.m_attributes.at("name"), "B\xC3\xBCro \xF0\x9F\x98\x80");
  EXPECT_EQ(element.m_attributeOrder, (std::list<std::string>{"id", "delay", "on", "off", "name"}));
}

// Each case is a whole file; check sees the loaded profile.
struct ReadCase {
  const char* name;
  std::string body;
  std::function<void(const CProfile&)> check;
};

const std::string kServer = "\t<DnsServer id=\"1001\" name=\"One\" protocol=\"plain\" af=\"2\" ip=\"192.0.2.1\" />\n";

std::string Rule(const std::string& attributes) { return "\t<Rule " + attributes + " />\n"; }

TEST_F(ConfRead, ValueFormatsAndDefaults) {
  const ReadCase cases[] = {
      {"port_absent_is_the_protocols",
       "\t<DnsServer id=\"1\" name=\"T\" protocol=\"dot\" dot_host_name=\"t.example\" />\n",
       [](const CProfile& p) { EXPECT_EQ(p.servers[0].port, 853); }},
      {"port_too_large_keeps_the_default",
       "\t<DnsServer id=\"1\" name=\"T\" port=\"70000\" protocol=\"doq\" doq_host_name=\"q.example\" />\n",
       [](const CProfile& p) { EXPECT_EQ(p.servers[0].port, 853); }},
      {"port_letters_keep_the_default",
       "\t<DnsServer id=\"1\" name=\"T\" port=\"abc\" protocol=\"plain\" af=\"2\" ip=\"192.0.2.1\" />\n",
       [](const CProfile& p) { EXPECT_EQ(p.servers[0].port, 53); }},
      {"port_trailing_letters_ignored",
       "\t<DnsServer id=\"1\" name=\"T\" port=\"853x\" protocol=\"plain\" af=\"23\" ip=\"::1\" />\n",
       [](const CProfile& p) {
         EXPECT_EQ(p.servers[0].port, 853);
         EXPECT_EQ(p.servers[0].family, static_cast<uint32_t>(AF_INET6));
         EXPECT_TRUE(p.servers[0].addressKnown);
       }},
      {"dnscrypt_tcp_on_when_absent_or_invalid",
       "\t<DnsServer id=\"1\" name=\"A\" protocol=\"dnscrypt\" af=\"2\" ip=\"192.0.2.1\" "
       "dnscrypt_provider_name=\"p\" dnscrypt_public_key=\"\" />\n"
       "\t<DnsServer id=\"2\" name=\"B\" protocol=\"dnscrypt\" af=\"2\" ip=\"192.0.2.1\" "
       "dnscrypt_provider_name=\"p\" dnscrypt_public_key=\"ab cd:EF\" dnscrypt_force_tcp=\"yes\" />\n"
       "\t<DnsServer id=\"3\" name=\"C\" protocol=\"dnscrypt\" af=\"2\" ip=\"192.0.2.1\" "
       "dnscrypt_provider_name=\"p\" dnscrypt_public_key=\"00\" dnscrypt_force_tcp=\"0\" />\n",
       [](const CProfile& p) {
         EXPECT_TRUE(p.servers[0].dnscrypt_force_tcp);
         EXPECT_TRUE(p.servers[0].dnscrypt_public_key.empty());
         EXPECT_TRUE(p.servers[1].dnscrypt_force_tcp);
         EXPECT_EQ(p.servers[1].dnscrypt_public_key, (ByteString{0xAB, 0xCD, 0xEF}));
         EXPECT_FALSE(p.servers[2].dnscrypt_force_tcp);
       }},
      {"attributes_of_other_protocols_ignored",
       "\t<DnsServer id=\"1\" name=\"R\" protocol=\"relay\" af=\"2\" ip=\"192.0.2.1\" plain_use_tcp=\"1\" "
       "dot_host_name=\"x\" doh_hashes=\"zz\" />\n",
       [](const CProfile& p) {
         EXPECT_FALSE(p.servers[0].plain_use_tcp);
         EXPECT_TRUE(p.servers[0].dot_host_name.empty());
         EXPECT_EQ(p.servers[0].port, 443);
       }},
      {"nextdns_without_address_gets_the_services",
       "\t<DnsServer id=\"1\" name=\"N\" protocol=\"nextdns\" nextdns_id=\"abc\" nextdns_devname=\"My PC\" />\n",
       [](const CProfile& p) {
         const CDnsServer& s = p.servers[0];
         EXPECT_EQ(s.family, static_cast<uint32_t>(AF_INET));
         EXPECT_EQ(s.address, (ByteString{45, 90, 28, 0}));
         EXPECT_TRUE(s.addressKnown);
         EXPECT_TRUE(s.dnssec_supported);
         EXPECT_EQ(s.doh_path, "/abc/My%20PC");
       }},
      {"pool_type_absent_or_unspec_is_balancing",
       kServer + "\t<DnsPool id=\"2\" name=\"A\" redundancy_recheck_delay=\"0\">\n\t\t<DnsServer id=\"1001\" />\n"
                 "\t</DnsPool>\n\t<DnsPool id=\"3\" name=\"B\" type=\"unspec\">\n\t\t<DnsServer id=\"1001\" />\n"
                 "\t</DnsPool>\n",
       [](const CProfile& p) {
         EXPECT_EQ(p.pools[0].type, EPoolType::Balancing);
         EXPECT_EQ(p.pools[0].recheckDelaySec, 60);
         EXPECT_EQ(p.pools[1].type, EPoolType::Balancing);
       }},
      {"redundancy_defaults",
       kServer + "\t<DnsPool id=\"2\" name=\"A\" type=\"redundancy\" redundancy_test_host=\"\">\n"
                 "\t\t<DnsServer id=\"1001\" />\n\t</DnsPool>\n",
       [](const CProfile& p) {
         EXPECT_EQ(p.pools[0].type, EPoolType::Redundancy);
         EXPECT_EQ(p.pools[0].testHost, g_DefaultTestHost);
         EXPECT_EQ(p.pools[0].recheckDelaySec, 60);
         EXPECT_EQ(p.pools[0].serverIds, (std::vector<uint32_t>{1001}));
       }},
      {"action_any_case_and_flags_as_words",
       Rule("name=\"R\" enabled=\"false\" dnssec_local_validation=\"true\" hostnames=\"a.example\" "
            "action=\"BYPASS\" action_id=\"0\""),
       [](const CProfile& p) {
         EXPECT_EQ(p.rules[0].action, ERuleAction::Bypass);
         EXPECT_FALSE(p.rules[0].enabled);
         EXPECT_TRUE(p.rules[0].dnssec_local_validation);
         EXPECT_TRUE(p.rules[0].block_return_zero_ip);
         EXPECT_TRUE(p.rules[0].Match("A.example"));
       }},
      {"server_rule_without_target_loads",
       Rule("name=\"R\" enabled=\"1\" hostnames=\"*\" action=\"process_server\" action_id=\"0\""),
       [](const CProfile& p) {
         EXPECT_EQ(p.rules[0].action, ERuleAction::ProcessServer);
         EXPECT_EQ(p.rules[0].action_id, 0u);
       }},
      {"block_rule_target_not_checked",
       Rule("name=\"R\" enabled=\"1\" hostnames=\"*\" action=\"block\" action_id=\"77\""),
       [](const CProfile& p) { EXPECT_EQ(p.rules[0].action_id, 77u); }},
      {"default_elsewhere_accepted_and_one_appended",
       Rule("name=\"default\" enabled=\"1\" hostnames=\"*\" action=\"block\" action_id=\"0\"") +
           Rule("name=\"Default\" enabled=\"1\" hostnames=\"x.example\" action=\"block\" action_id=\"0\"") +
           Rule("name=\"default\" enabled=\"1\" hostnames=\"*\" action=\"block\" action_id=\"0\""),
       [](const CProfile& p) {
         ASSERT_EQ(p.rules.size(), 4u);
         EXPECT_EQ(p.rules[2].name, L"default");
         EXPECT_EQ(p.rules[3].name, L"Default");
         EXPECT_EQ(p.rules[3].action, ERuleAction::Bypass);
         EXPECT_EQ(p.rules[3].hostnames, L"*");
       }},
      {"last_default_kept_alone",
       Rule("name=\"Default\" enabled=\"0\" hostnames=\"*\" action=\"block\" action_id=\"0\""),
       [](const CProfile& p) {
         ASSERT_EQ(p.rules.size(), 1u);
         EXPECT_EQ(p.rules[0].action, ERuleAction::Block);
       }},
      {"no_rules_get_the_default", "",
       [](const CProfile& p) {
         ASSERT_EQ(p.rules.size(), 1u);
         EXPECT_EQ(p.rules[0].name, L"Default");
       }},
      {"interface_type_read_only_with_an_id",
       Rule("name=\"A\" enabled=\"1\" hostnames=\"*\" action=\"bypass\" action_id=\"0\" "
            "interface_id_type=\"nonsense\" interface_name=\"ignored\"") +
           Rule("name=\"B\" enabled=\"1\" hostnames=\"*\" action=\"bypass\" action_id=\"0\" "
                "interface_id=\"tarnwick-no-such-if\" interface_id_type=\"name\" interface_name=\"ignored\"") +
           Rule("name=\"C\" enabled=\"1\" hostnames=\"*\" action=\"bypass\" action_id=\"0\" "
                "interface_id=\"{00000000-0000-0000-0000-000000000001}\" interface_name=\"Old LAN\""),
       [](const CProfile& p) {
         EXPECT_EQ(p.rules[0].interface_id_type, InterfaceIdAdapter);
         EXPECT_TRUE(p.rules[0].interface_name.empty());
         EXPECT_EQ(p.rules[1].interface_id_type, InterfaceIdName);
         EXPECT_TRUE(p.rules[1].interface_name.empty());
         EXPECT_EQ(p.rules[2].interface_id_type, InterfaceIdAdapter);
         EXPECT_EQ(p.rules[2].interface_name, L"Old LAN");
       }},
      {"settings_invalid_values_keep_the_profiles",
       "\t<Settings ttlMin=\"x\" ttlMax=\"600\" blockTcpPort53=\"no\" interceptOthers=\"1\">\n"
       "\t\t<DnsChecker testsPerTime=\"many\" importUrls=\"\" />\n\t</Settings>\n",
       [](const CProfile& p) {
         EXPECT_EQ(p.settings.ttlMin, 0u);
         EXPECT_EQ(p.settings.ttlMax, 600u);
         EXPECT_TRUE(p.settings.blockTcpPort53);
         EXPECT_TRUE(p.settings.interceptOthers);
         EXPECT_EQ(p.checkerSettings.testsPerTime, 15);
         EXPECT_EQ(p.checkerSettings.importUrls, SDnsCheckerSettings::DefaultImportUrls());
       }},
      {"import_urls_replace_the_defaults",
       "\t<Settings>\n\t\t<DnsChecker testTarget=\"t.example\" importUrls=\"\r\nhttp://a.example/x\n\n"
       "https://b.example/y\r\n\" />\n\t</Settings>\n",
       [](const CProfile& p) {
         EXPECT_EQ(p.checkerSettings.testTarget, "t.example");
         EXPECT_EQ(p.checkerSettings.importUrls,
                   (std::vector<std::string>{"http://a.example/x", "https://b.example/y"}));
       }},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    CProfile profile;
    std::wstring error;
    ASSERT_TRUE(LoadConfText(folder, ConfText(c.body), profile, error)) << WideToUtf8(error);
    c.check(profile);
  }
}

// One adapter, "lan0", that is up.
class OneAdapterSource : public platform::NetAdapterSource {
 public:
  bool EnumerateAdapters(std::vector<platform::SAdapterInfo>& out) override {
    platform::SAdapterInfo adapter;
    adapter.name = "lan0";
    adapter.uuid = platform::InterfaceUuidFromName(adapter.name);
    adapter.up = true;
    adapter.addresses = {TextToSockaddr("192.0.2.10")};
    adapter.dnsSuffix = "corp.example";
    out = {adapter};
    return true;
  }
  bool EnumerateWlanNetworks(std::vector<platform::SWlanNetwork>& out) override {
    out.clear();
    return false;
  }
  std::vector<sockaddr_storage> LoadSystemDnsServers() override { return {}; }
  bool RequestWlanScan() override { return false; }
  std::unique_ptr<platform::NetChangeWatcher> StartWatcher(std::function<void()>) override { return nullptr; }
};

TEST_F(ConfRead, InterfacePresentNowGivesItsCurrentName) {
  OneAdapterSource source;
  platform::SetNetAdapterSourceForTesting(&source);
  ResetNetInterfacesForTesting();
  SNetInterface lan;
  const bool found = FindNetInterface(InterfaceIdName, L"lan0", lan);

  const std::string rest = "enabled=\"1\" hostnames=\"*\" action=\"bypass\" action_id=\"0\"";
  const std::string body =
      Rule("name=\"ById\" " + rest + " interface_id=\"" + WideToUtf8(lan.id) +
           "\" interface_id_type=\"id\" interface_name=\"Old name\"") +
      Rule("name=\"BySuffix\" " + rest + " interface_id=\"corp.example\" interface_id_type=\"dns_suffix\"") +
      Rule("name=\"Gone\" " + rest +
           " interface_id=\"{00000000-0000-0000-0000-000000000001}\" interface_id_type=\"id\" "
           "interface_name=\"Old name\"");
  TempFolder folder;
  CProfile profile;
  std::wstring error;
  const bool loaded = LoadConfText(folder, ConfText(body), profile, error);
  platform::SetNetAdapterSourceForTesting(nullptr);
  ResetNetInterfacesForTesting();

  ASSERT_TRUE(found);
  ASSERT_TRUE(loaded) << WideToUtf8(error);
  EXPECT_EQ(profile.rules[0].interface_name, L"lan0");
  EXPECT_EQ(profile.rules[1].interface_name, L"lan0");
  EXPECT_EQ(profile.rules[2].interface_name, L"Old name");
}

// A rule's names in their fully qualified form, typed or in its hosts file,
// block the names asked without the dot, as the engine evaluates them.
TEST_F(ConfRead, FullyQualifiedRuleNamesBlockTheirNames) {
  TempFolder folder;
  testsupport::WriteBytes(folder.Path() / "fq.txt", "0.0.0.0 tracker.test.\n");
  CProfile profile;
  std::wstring error;
  ASSERT_TRUE(LoadConfText(folder,
                           ConfText("\t<Rule name=\"FQ\" enabled=\"1\" hostnames=\"A1.Example.TEST.;file://fq.txt\" "
                                    "action=\"block\" action_id=\"0\" />\n"),
                           profile, error))
      << WideToUtf8(error);
  for (const char* host : {"a1.example.test", "tracker.test", "www.example.test"}) {
    SCOPED_TRACE(host);
    CRuleProcessor processor;
    processor.host = host;
    processor.rules = profile.rules;
    std::vector<sockaddr_storage> local;
    CDnsServer server;
    std::optional<CDnsServer> relay;
    CRule decided;
    bool block = false, fromRedundancyPool = false;
    const bool decidedByRule = processor.Process(local, server, relay, decided, block, fromRedundancyPool);
    const bool listed = std::string(host) != "www.example.test";
    EXPECT_EQ(decidedByRule && block, listed);
    EXPECT_EQ(decided.name, listed ? L"FQ" : L"Default");
  }
}

TEST_F(ConfRead, NextObjectIdFollowsTheHighestIdRead) {
  struct Case {
    std::string body;
    uint32_t next;
  };
  const Case cases[] = {
      {"", 1001},
      {"\t<DnsServer id=\"5\" name=\"A\" protocol=\"relay\" />\n", 1001},
      {"\t<DnsServer id=\"4000\" name=\"A\" protocol=\"relay\" />\n\t<DnsServer id=\"3000\" name=\"B\" "
       "protocol=\"plain\" af=\"2\" ip=\"192.0.2.1\" />\n\t<DnsPool id=\"4500\" name=\"P\">\n\t\t<DnsServer "
       "id=\"3000\" />\n\t</DnsPool>\n",
       4501},
      // One past the highest id a file may hold is the refused id: the
      // counter goes on in the widest run of free ids instead.
      {"\t<DnsServer id=\"4294967294\" name=\"A\" protocol=\"relay\" />\n", 1000},
      {"\t<DnsServer id=\"1000\" name=\"A\" protocol=\"relay\" />\n\t<DnsServer id=\"5000\" name=\"B\" "
       "protocol=\"relay\" />\n\t<DnsServer id=\"4294967294\" name=\"C\" protocol=\"relay\" />\n",
       5001},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    CProfile profile;
    std::wstring error;
    g_NextObjectId = 7;
    ASSERT_TRUE(LoadConfText(folder, ConfText(c.body), profile, error)) << WideToUtf8(error);
    EXPECT_EQ(g_NextObjectId, c.next);
  }
}

TEST_F(ConfRead, TheCounterNeverHandsOutTheRefusedId) {
  g_NextObjectId = kRefusedObjectId - 1;
  EXPECT_EQ(g_NextObjectId++, kRefusedObjectId - 1);
  EXPECT_EQ(g_NextObjectId++, kFirstObjectId);
  EXPECT_EQ(g_NextObjectId++, kFirstObjectId + 1);
  for (uint32_t start : {kRefusedObjectId, 0u}) {
    g_NextObjectId = start;
    EXPECT_EQ(g_NextObjectId++, kFirstObjectId);
  }

  // What a new server took after the highest id is read back.
  TempFolder folder;
  CProfile profile;
  std::wstring error;
  ASSERT_TRUE(LoadConfText(folder, ConfText("\t<DnsServer id=\"4294967294\" name=\"A\" protocol=\"relay\" />\n"),
                           profile, error));
  CDnsServer added = profile.servers[0];
  added.id = g_NextObjectId++;
  profile.servers.push_back(added);
  std::string text;
  ASSERT_TRUE(profile.SaveToText(error, text));
  CProfile again;
  ASSERT_TRUE(LoadConfText(folder, text, again, error)) << WideToUtf8(error);
  EXPECT_EQ(again.servers.size(), 2u);
}

// The counter goes round past the top; new objects still never take an id
// the file holds, so the file saves and loads again.
TEST_F(ConfRead, NewIdsNeverTakeOneTheFileHolds) {
  TempFolder folder;
  CProfile profile;
  std::wstring error;
  const std::string body =
      "\t<DnsServer id=\"1000\" name=\"A\" protocol=\"relay\" />\n\t<DnsServer id=\"1001\" name=\"B\" "
      "protocol=\"relay\" />\n\t<DnsServer id=\"4294967293\" name=\"C\" protocol=\"relay\" />\n";
  ASSERT_TRUE(LoadConfText(folder, ConfText(body), profile, error)) << WideToUtf8(error);
  std::vector<uint32_t> added;
  for (int i = 0; i < 3; ++i) {
    CDnsServer server = profile.servers[0];
    server.id = g_NextObjectId++;
    added.push_back(server.id);
    profile.servers.push_back(server);
  }
  EXPECT_EQ(added, (std::vector<uint32_t>{4294967294u, 1002u, 1003u}));
  std::string text;
  ASSERT_TRUE(profile.SaveToText(error, text));
  CProfile again;
  ASSERT_TRUE(LoadConfText(folder, text, again, error)) << WideToUtf8(error);
  EXPECT_EQ(again.servers.size(), 6u);
}

// One fixture per message; what was appended before the failure is counted.
TEST_F(ConfRead, BrokenFilesGiveTheirMessage) {
  struct Case {
    const char* file;
    std::wstring error;
    size_t servers, pools, rules;
  };
  const Case cases[] = {
      {"no_declaration.xml", L"Incorrect header format.", 0, 0, 0},
      {"no_profile_element.xml", L"Correct file header not found.", 0, 0, 0},
      {"format_2.xml", L"Incorrect file format version.", 0, 0, 0},
      {"newer_version.xml", L"The file was generated by a newer version of the program.", 0, 0, 0},
      {"duplicate_server_id.xml", L"Duplicated ID 1001", 1, 0, 0},
      {"pool_id_of_server.xml", L"Duplicated ID 1001", 1, 0, 0},
      // The next free id would wrap to 0, the id of "none".
      {"server_id_wraps.xml", L"Incorrect ID 4294967295 of server Last.", 1, 0, 0},
      {"pool_id_wraps.xml", L"Incorrect ID 4294967295 of pool Pool.", 1, 0, 0},
      {"protocol_unspec.xml", L"Protocol for server One is missing.", 0, 0, 0},
      {"protocol_unknown.xml", L"Protocol for server One is missing.", 0, 0, 0},
      {"protocol_absent.xml", L"Xml error: The mandatory attribute \"protocol\" not found in node <DnsServer>.", 0,
       0, 0},
      {"server_id_letters.xml", L"Xml error: Incorrect value of attribute \"id\" of node <DnsServer>.", 0, 0, 0},
      {"family_10.xml", L"Incorrect address family 10 of server One.", 0, 0, 0},
      {"ip_without_family.xml", L"Address family not specified for server One.", 0, 0, 0},
      {"ip_of_other_family.xml", L"Incorrect IP address of server One.", 0, 0, 0},
      {"plain_without_ip.xml", L"Xml error: The mandatory attribute \"ip\" not found in node <DnsServer>.", 0, 0, 0},
      {"public_key_not_hex.xml", L"Incorrect format of public key hash of server Crypt.", 0, 0, 0},
      {"hashes_short.xml", L"Incorrect format of hashes of server Https.", 0, 0, 0},
      {"dot_without_target.xml", L"IP address or hostname should be set for Tls DoT server.", 0, 0, 0},
      {"doq_without_target.xml", L"IP address or hostname should be set for Quic DoQ server.", 0, 0, 0},
      {"pool_type_capital.xml", L"Incorrect type of pool Pool.", 1, 0, 0},
      {"pool_recheck_zero.xml", L"redundancy_recheck_delay of pool Pool should be greater than 0.", 1, 0, 0},
      {"pool_without_members.xml", L"Pool Pool does not have any servers.", 1, 0, 0},
      {"pool_member_without_id.xml", L"Xml error: The mandatory attribute \"id\" not found in node <DnsServer>.", 1,
       0, 0},
      {"rule_hostnames_empty.xml", L"Incorrect hostnames in the rule R. List cannot be empty.", 1, 0, 0},
      {"rule_action_unknown.xml", L"Incorrect action for the rule R.", 1, 0, 0},
      {"rule_server_deleted.xml", L"Rule R refers to nonexistent server ID 1002.", 1, 1, 0},
      {"rule_pool_deleted.xml", L"Rule P refers to nonexistent pool ID 2002.", 1, 1, 1},
      {"rule_interface_type_unknown.xml", L"Rule R refers to interface by unknown id type mac.", 0, 0, 0},
      {"rule_without_enabled.xml", L"Xml error: The mandatory attribute \"enabled\" not found in node <Rule>.", 0, 0,
       0},
      {"rule_enabled_yes.xml", L"Xml error: Incorrect value of attribute \"enabled\" of node <Rule>.", 0, 0, 0},
      // The Default rule is appended before the settings are read.
      {"import_urls_without_scheme.xml", L"The URL must start with http:// or https://", 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CProfile profile;
    std::wstring error;
    bool openFailed = true;
    bool checkVersion = true;
    EXPECT_FALSE(profile.Load(error, openFailed, checkVersion, WidePath(ConfData("broken/" + std::string(c.file)))));
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(openFailed);
    EXPECT_EQ(profile.servers.size(), c.servers);
    EXPECT_EQ(profile.pools.size(), c.pools);
    EXPECT_EQ(profile.rules.size(), c.rules);
  }
}

TEST_F(ConfRead, NewerVersionLoadsOnceTheCallerAgrees) {
  const std::wstring newer = WidePath(ConfData("broken/newer_version.xml"));
  std::wstring error;
  bool openFailed = false;
  bool checkVersion = true;
  CProfile first;
  EXPECT_FALSE(first.Load(error, openFailed, checkVersion, newer));
  EXPECT_FALSE(checkVersion);
  CProfile second;
  EXPECT_TRUE(second.Load(error, openFailed, checkVersion, newer)) << WideToUtf8(error);
  EXPECT_EQ(second.servers.size(), 1u);
  EXPECT_FALSE(checkVersion);

  // The format itself is never negotiable.
  CProfile third;
  EXPECT_FALSE(third.Load(error, openFailed, checkVersion, WidePath(ConfData("broken/format_2.xml"))));
  EXPECT_EQ(error, L"Incorrect file format version.");
}

TEST_F(ConfRead, PathArgumentOrTheProfilesOwn) {
  TempFolder folder;
  const std::wstring missing = WidePath(folder.Path() / "Configuration.xml");
  CProfile profile;
  profile.path = missing;
  std::wstring error;
  bool openFailed = false;
  bool checkVersion = true;
  EXPECT_FALSE(profile.Load(error, openFailed, checkVersion, L""));
  EXPECT_TRUE(openFailed);
  EXPECT_EQ(error, L"Could not open file for reading " + missing);

  // Saved through the profile's path, read back through an explicit one.
  profile.ResetToDefault();
  ASSERT_TRUE(profile.Save(error, L"")) << WideToUtf8(error);
  CProfile read;
  EXPECT_TRUE(read.Load(error, openFailed, checkVersion, missing)) << WideToUtf8(error);
  EXPECT_FALSE(openFailed);
  EXPECT_TRUE(read.path.empty());
  EXPECT_TRUE(read.IsDefault());
}

// The loader's messages stay as they are; what the reporting line adds
// names the file, the line of the XML text or element at fault, and the
// system's reason for a file that could not be read, without naming the
// file twice.
TEST_F(ConfRead, AFailureSaysWhereAndWhy) {
  TempFolder folder;
  const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  const std::string server = "\t<DnsServer id=\"1001\" name=\"A\" protocol=\"plain\" af=\"2\" ip=\"127.0.0.1\" />\n";
  testsupport::WriteBytes(folder.Path() / "cut.xml", header + "<TarnwickProfile file_format=\"1\"\n");
  testsupport::WriteBytes(folder.Path() / "twice.xml",
                          header + "<TarnwickProfile file_format=\"1\" product_id=\"1\">\n" + server + server +
                              "</TarnwickProfile>\n");
  testsupport::WriteBytes(folder.Path() / "file", "");
  const std::wstring cut = WidePath(folder.Path() / "cut.xml");
  const std::wstring twice = WidePath(folder.Path() / "twice.xml");
  const std::wstring under = WidePath(folder.Path() / "file" / "Configuration.xml");
  const std::wstring dir = WidePath(folder.Path());
  const struct {
    std::wstring path, error, described;
  } cases[] = {
      {cut, L"Tag not closed.", L"Tag not closed. (file " + cut + L", line 2)"},
      {twice, L"Duplicated ID 1001", L"Duplicated ID 1001 (file " + twice + L", line 4)"},
      {under, L"Could not open file for reading " + under,
       L"Could not open file for reading " + under + L" (Not a directory)"},
      {dir, L"Could not open file for reading " + dir,
       L"Could not open file for reading " + dir + L" (it is not a regular file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.path));
    CProfile profile;
    std::wstring error;
    bool openFailed = false;
    bool checkVersion = true;
    SConfLoadFailure failure;
    EXPECT_FALSE(profile.Load(error, openFailed, checkVersion, c.path, &failure));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(DescribeConfLoadFailure(error, failure), c.described);
  }
}

// A FIFO or device at the path never blocks the load; a huge file is
// refused before it is read, and is never taken for a missing one.
TEST_F(ConfRead, OnlyARegularFileOfASaneSizeIsRead) {
  TempFolder folder;
  ASSERT_EQ(mkfifo((folder.Path() / "fifo.xml").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", folder.Path() / "zero.xml");
  testsupport::WriteBytes(folder.Path() / "big.xml", ConfText(""));
  std::filesystem::resize_file(folder.Path() / "big.xml", CXmlDoc::kMaxFileBytes + 1);
  struct Case {
    const char* name;
    bool openFailed;
    std::wstring error;
  };
  const std::wstring big = WidePath(folder.Path() / "big.xml");
  const Case cases[] = {
      {"fifo.xml", true, L"Could not open file for reading " + WidePath(folder.Path() / "fifo.xml")},
      {"zero.xml", true, L"Could not open file for reading " + WidePath(folder.Path() / "zero.xml")},
      {"big.xml", false, L"The file " + big + L" is too big (more than 8 MB)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CProfile profile;
    std::wstring error;
    bool openFailed = !c.openFailed;
    bool checkVersion = true;
    EXPECT_FALSE(profile.Load(error, openFailed, checkVersion, WidePath(folder.Path() / c.name)));
    EXPECT_EQ(openFailed, c.openFailed);
    EXPECT_EQ(error, c.error);
  }
}

// Memory running out while a file within the size cap is read is the
// load's error, not the end of the program. Address-space limits and the
// sanitizers' shadow memory do not mix.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TARNWICK_SHADOW_MEMORY 1
#endif
#endif
#ifndef TARNWICK_SHADOW_MEMORY
TEST_F(ConfRead, RunningOutOfMemoryIsTheLoadsError) {
  TempFolder folder;
  std::string names;
  for (int i = 0; names.size() + 16 < CXmlDoc::kMaxFileBytes - 1024; ++i) names += "n" + std::to_string(i) + ".example;";
  const std::string text = ConfText("\t<Rule name=\"Big\" enabled=\"1\" hostnames=\"" + names +
                                    "\" action=\"block\" action_id=\"0\" />\n");
  ASSERT_LE(text.size(), CXmlDoc::kMaxFileBytes);
  const auto path = folder.Path() / "Configuration.xml";
  testsupport::WriteBytes(path, text);
  auto loadWithLittleMemory = [&] {
    // What the process maps now, and 32 MB more: the file costs several times that.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{32} << 20);
    rlimit small{limit, limit};
    if (setrlimit(RLIMIT_AS, &small) != 0) _exit(3);
    CProfile profile;
    std::wstring error;
    bool openFailed = false;
    bool checkVersion = true;
    const bool loaded = profile.Load(error, openFailed, checkVersion, WidePath(path));
    if (!loaded && error == L"Not enough memory.") _exit(0);
    fprintf(stderr, "loaded=%d error=%s\n", loaded, WideToUtf8(error).c_str());
    _exit(1);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loadWithLittleMemory(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(ConfSave, FailedOrRefusedWritesKeepThePreviousFile) {
  TempFolder folder;
  const auto path = folder.Path() / "Configuration.xml";
  CProfile profile;
  profile.ResetToDefault();
  std::wstring error;
  ASSERT_TRUE(profile.Save(error, WidePath(path))) << WideToUtf8(error);
  const std::string before = testsupport::ReadBytes(path);

  // A file-size limit makes the write fail even for root.
  for (int i = 0; i < 50; ++i) {
    CRule rule;
    rule.name = L"Rule " + std::to_wstring(i);
    profile.rules.insert(profile.rules.begin(), rule);
  }
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = before.size() + 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = profile.Save(error, WidePath(path));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(error.rfind(L"Could not write file " + WidePath(path), 0), 0u) << WideToUtf8(error);
  EXPECT_EQ(testsupport::ReadBytes(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1);

  // What the reader would refuse is never written over a file it reads.
  profile.rules.front().hostnames.assign(CXmlDoc::kMaxFileBytes, L'a');
  EXPECT_FALSE(profile.Save(error, WidePath(path)));
  EXPECT_EQ(error, L"The file " + WidePath(path) + L" would be too big (more than 8 MB).");
  EXPECT_EQ(testsupport::ReadBytes(path), before);
}

// The servers, pools and rules are siblings of the Settings element, and
// the reader takes at most 9999 siblings: a file at that many saves and loads;
// one more entry is refused by Save, which keeps the previous file.
TEST_F(ConfSave, AtTheSiblingLimitSavesAndLoadsAndOnePastIsRefused) {
  TempFolder folder;
  const auto path = folder.Path() / "Configuration.xml";
  CProfile profile;
  profile.ResetToDefault();
  profile.pools.push_back({});
  profile.pools.back().id = 5;
  profile.pools.back().name = L"pool";
  profile.pools.back().type = EPoolType::Balancing;
  for (uint32_t id = 10; profile.servers.size() + profile.pools.size() + profile.rules.size() < kConfMaxEntries; ++id) {
    CDnsServer server;
    server.id = id;
    server.name = L"s" + std::to_wstring(id);
    server.protocol = EDnsProtocol::Plain;
    server.port = 53;
    server.family = AF_INET;
    server.address = {10, 0, uint8_t(id >> 8), uint8_t(id)};
    server.addressKnown = true;
    profile.servers.push_back(server);
  }
  profile.pools.back().serverIds = {10};
  ASSERT_EQ(kConfMaxEntries, 9998u);
  std::wstring error;
  ASSERT_TRUE(profile.Save(error, WidePath(path))) << WideToUtf8(error);
  const std::string atLimit = testsupport::ReadBytes(path);
  CProfile loaded;
  bool openFailed = false, checkVersion = true;
  ASSERT_TRUE(loaded.Load(error, openFailed, checkVersion, WidePath(path))) << WideToUtf8(error);
  EXPECT_EQ(loaded.servers.size(), profile.servers.size());
  EXPECT_EQ(loaded.rules.size(), profile.rules.size());

  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    CProfile past = profile;
    if (kind == 0) past.servers.push_back(profile.servers.back());
    if (kind == 1) past.pools.push_back(profile.pools.back());
    if (kind == 2) past.rules.insert(past.rules.begin(), profile.rules.back());
    EXPECT_FALSE(past.Save(error, WidePath(path)));
    EXPECT_EQ(error, L"The configuration holds 9999 servers, pools and rules together, more than the 9998 one "
                     L"conf-file holds.");
    EXPECT_EQ(testsupport::ReadBytes(path), atLimit);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1);
  }

  // A file without the Default rule gets it at load: one that would then
  // not save again is refused at once.
  for (int servers : {9997, 9998}) {
    SCOPED_TRACE(servers);
    std::string body;
    for (int id = 1000; id < 1000 + servers; ++id)
      body += "<DnsServer id=\"" + std::to_string(id) + "\" name=\"s\" protocol=\"plain\" af=\"2\" ip=\"10.0." +
              std::to_string(id / 256 % 256) + "." + std::to_string(id % 256) + "\" />\n";
    CProfile read;
    const bool ok = LoadConfText(folder, ConfText(body + "<Settings />\n"), read, error);
    EXPECT_EQ(ok, servers == 9997) << WideToUtf8(error);
    if (!ok) {
      EXPECT_EQ(error, L"The configuration holds 9999 servers, pools and rules together, more than the 9998 one "
                       L"conf-file holds.");
    } else {
      EXPECT_TRUE(read.Save(error, WidePath(path))) << WideToUtf8(error);
    }
  }
}

// A save killed before its rename leaves "<file>.tmp<pid>.<n>": the next
// save of that file removes those of processes that are gone, and its own
// earlier ones; another running process's, and every other name, stay.
TEST_F(ConfSave, TheNextSaveRemovesTemporaryFilesOfKilledSaves) {
  TempFolder folder;
  const auto path = folder.Path() / "Configuration.xml";
  auto child = [](bool wait) {
    pid_t pid = fork();
    if (pid == 0) {
      if (wait) pause();
      _exit(0);
    }
    return pid;
  };
  const pid_t gone = child(false), running = child(true);
  ASSERT_GT(gone, 0);
  ASSERT_GT(running, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string name = path.filename().string() + ".tmp", dead = std::to_string(gone);
  const std::string removed[] = {name + dead + ".0", name + dead + ".17", name + std::to_string(getpid()) + ".99"};
  const std::string kept[] = {name + std::to_string(running) + ".0",
                              name + dead,
                              name + dead + ".",
                              name + dead + ".1.bak",
                              name + "x" + dead + ".1",
                              name + "-" + dead + ".1",
                              "Other.xml.tmp" + dead + ".1",
                              "Configuration.xml.bak.tmp" + dead + ".1",
                              "Configuration.xml.tmp" + dead + ".2/x"};
  for (const auto& leftover : removed) testsupport::WriteBytes(folder.Path() / leftover, std::string(1000, 'x'));
  for (const auto& other : kept) {
    std::filesystem::create_directories((folder.Path() / other).parent_path());
    testsupport::WriteBytes(folder.Path() / other, "keep");
  }

  CProfile profile;
  profile.ResetToDefault();
  std::wstring error;
  EXPECT_TRUE(profile.Save(error, WidePath(path))) << WideToUtf8(error);
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  for (const auto& leftover : removed) EXPECT_FALSE(std::filesystem::exists(folder.Path() / leftover)) << leftover;
  for (const auto& other : kept) EXPECT_EQ(testsupport::ReadBytes(folder.Path() / other), "keep") << other;
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST_F(ConfSave, UnwritableFolderReportsTheWritersError) {
  TempFolder folder;
  testsupport::WriteBytes(folder.Path() / "file", "x");
  const std::wstring path = WidePath(folder.Path() / "file" / "Configuration.xml");
  CProfile profile;
  std::wstring error;
  EXPECT_FALSE(profile.Save(error, path));
  EXPECT_EQ(error, L"Could not open file for writing " + path);
}

}  // namespace
