// What the process receives through the whole engine, over UDP, plain TCP,
// DNS over TLS, DNS over QUIC and the DNSCrypt library: answers larger than
// it can take are cut at a record with TC set (a real unbound serves them),
// broken or padded answers from a scripted upstream are dropped or trimmed,
// the question comes back in the process's own letter case, the flags and
// records the engine's own query drew are the client's own again (dig reads
// them), and a block answer carries the resolver's own flags. The "client"
// reads exactly the size it advertised.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <thread>

#include "Quorvane/foundation/text_utils.h"
#include "Quorvane/platform/ldns_glue.h"
#include "tests/engine/dig_client.h"
#include "tests/engine/engine_fixture.h"
#include "tests/ngtcp2/doq_test_server.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/dnscrypt_double.h"
#include "tests/support/unbound_server.h"
#include "tests/transports/test_trust.h"

namespace {

using namespace enginetest;
using testsupport::MakeServer;

constexpr int kWaitMs = 5000;
constexpr int kStepMs = 20;

enum class ETransport { Udp, Tcp, Dot, Doq, DnsCrypt };

const char* TransportName(ETransport transport) {
  switch (transport) {
    case ETransport::Udp: return "udp";
    case ETransport::Tcp: return "tcp";
    case ETransport::Dot: return "dot";
    case ETransport::Doq: return "doq";
    default: return "dnscrypt";
  }
}

testsupport::SIssued& DotLeaf() {
  static testsupport::SIssued leaf =
      testsupport::TrustedCa().IssueLeaf(testsupport::LeafFor({"dot.tarnwick.test"}, {"127.0.0.1"}));
  return leaf;
}

CDnsServer ServerFor(ETransport transport, uint16_t port) {
  const EDnsProtocol protocol = transport == ETransport::Dot        ? EDnsProtocol::Dot
                                : transport == ETransport::Doq      ? EDnsProtocol::Doq
                                : transport == ETransport::DnsCrypt ? EDnsProtocol::DnsCrypt
                                                                    : EDnsProtocol::Plain;
  CDnsServer server = MakeServer(9, L"Upstream", protocol, "127.0.0.1");
  server.port = port;
  server.plain_use_tcp = transport == ETransport::Tcp;
  if (transport == ETransport::DnsCrypt) {
    server.dnscrypt_provider_name = "2.dnscrypt-cert.tarnwick.test";
    server.dnscrypt_public_key.assign(32, 7);
  }
  return server;
}

// The library stand-in the DNSCrypt road goes through, opened as the bridge
// opens it.
CDnsCryptDouble& Library() {
  static CDnsCryptDouble* control = [] {
    void* handle = dlopen(TARNWICK_DNSCRYPT_DOUBLE, RTLD_NOW);
    EXPECT_NE(handle, nullptr) << dlerror();
    auto get = reinterpret_cast<CDnsCryptDouble* (*)()>(dlsym(handle, "DnsCryptDoubleControl"));
    return get();
  }();
  return *control;
}

// query asked of the DNS server on 127.0.0.1:port over TCP, which answers in
// whole whatever its size; empty when no answer comes.
Bytes AskOverTcp(uint16_t port, const Bytes& query) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to = Ipv4("127.0.0.1", port);
  Bytes pending;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)) == 0) {
    Bytes framed{static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 250; ++i) {
      if (pending.size() >= 2 && pending.size() >= 2u + (pending[0] << 8 | pending[1])) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      uint8_t buffer[65536];
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      pending.insert(pending.end(), buffer, buffer + got);
    }
  }
  close(fd);
  if (pending.size() < 2 || pending.size() < 2u + (pending[0] << 8 | pending[1])) return {};
  return Bytes(pending.begin() + 2, pending.begin() + 2 + (pending[0] << 8 | pending[1]));
}

// What a client holding a buffer of its advertised size gets of a datagram.
Bytes ClientReads(const Bytes& datagram, size_t limit) {
  return Bytes(datagram.begin(), datagram.begin() + static_cast<ptrdiff_t>(std::min(datagram.size(), limit)));
}

platform::PktPtr Parsed(const Bytes& message) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, message.data(), message.size()) != LDNS_STATUS_OK) return nullptr;
  return platform::PktPtr(pkt);
}

// A scripted upstream on 127.0.0.1: UDP, plain TCP and DNS over TLS (with the
// test CA's leaf), each answering every query with shape(query).
class CShapedUpstream {
 public:
  using Shape = std::function<Bytes(const Bytes& query)>;

  explicit CShapedUpstream(Shape shape) : m_shape(std::move(shape)) {
    m_udp = BoundLoopbackSocket(SOCK_DGRAM, m_udpPort);
    m_tcp = BoundLoopbackSocket(SOCK_STREAM, m_tcpPort);
    m_tls = BoundLoopbackSocket(SOCK_STREAM, m_tlsPort);
    listen(m_tcp, 8);
    listen(m_tls, 8);
    gnutls_certificate_allocate_credentials(&m_credentials);
    const std::string& cert = DotLeaf().certificatePem;
    const std::string& key = DotLeaf().keyPem;
    gnutls_datum_t certDatum{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                             static_cast<unsigned>(cert.size())};
    gnutls_datum_t keyDatum{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                            static_cast<unsigned>(key.size())};
    EXPECT_EQ(gnutls_certificate_set_x509_key_mem(m_credentials, &certDatum, &keyDatum, GNUTLS_X509_FMT_PEM), 0);
    m_thread = std::thread([this] { Run(); });
  }
  ~CShapedUpstream() {
    m_stop = true;
    m_thread.join();
    for (std::thread& connection : m_connections) connection.join();
    close(m_udp);
    close(m_tcp);
    close(m_tls);
    gnutls_certificate_free_credentials(m_credentials);
  }
  uint16_t Port(ETransport transport) const {
    return transport == ETransport::Udp ? m_udpPort : transport == ETransport::Tcp ? m_tcpPort : m_tlsPort;
  }

 private:
  void Run() {
    for (int i = 0; i < 6 * kWaitMs / kStepMs && !m_stop; ++i) {
      pollfd fds[3] = {{m_udp, POLLIN, 0}, {m_tcp, POLLIN, 0}, {m_tls, POLLIN, 0}};
      if (poll(fds, 3, kStepMs) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        uint8_t buffer[65536];
        const ssize_t got =
            recvfrom(m_udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got > 0) {
          const Bytes answer = m_shape(Bytes(buffer, buffer + got));
          sendto(m_udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
      }
      for (int k = 1; k < 3; ++k) {
        if (!(fds[k].revents & POLLIN)) continue;
        const int fd = accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) m_connections.emplace_back([this, fd, tls = k == 2] { Serve(fd, tls); });
      }
    }
  }

  // Framed queries in, framed answers out, until the engine closes or the
  // test ends.
  void Serve(int fd, bool tls) {
    gnutls_session_t session = nullptr;
    if (tls) {
      gnutls_init(&session, GNUTLS_SERVER);
      gnutls_set_default_priority(session);
      gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, m_credentials);
      gnutls_transport_set_int(session, fd);
      gnutls_handshake_set_timeout(session, kWaitMs);
      int rc = 0;
      do {
        rc = gnutls_handshake(session);
      } while (rc < 0 && !gnutls_error_is_fatal(rc));
      if (rc < 0) {
        gnutls_deinit(session);
        close(fd);
        return;
      }
      gnutls_record_set_timeout(session, kStepMs);
    }
    Bytes pending;
    for (int i = 0; i < 6 * kWaitMs / kStepMs && !m_stop; ++i) {
      uint8_t buffer[65536];
      ssize_t got = 0;
      if (tls) {
        got = gnutls_record_recv(session, buffer, sizeof buffer);
        if (got == GNUTLS_E_TIMEDOUT || got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
      } else {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kStepMs) != 1) continue;
        got = recv(fd, buffer, sizeof buffer, 0);
      }
      if (got <= 0) break;
      pending.insert(pending.end(), buffer, buffer + got);
      while (pending.size() >= 2 && pending.size() >= 2u + (pending[0] << 8 | pending[1])) {
        const size_t size = pending[0] << 8 | pending[1];
        const Bytes answer = m_shape(Bytes(pending.begin() + 2, pending.begin() + 2 + static_cast<ptrdiff_t>(size)));
        pending.erase(pending.begin(), pending.begin() + 2 + static_cast<ptrdiff_t>(size));
        Bytes framed{static_cast<uint8_t>(answer.size() >> 8), static_cast<uint8_t>(answer.size())};
        framed.insert(framed.end(), answer.begin(), answer.end());
        if (tls) {
          gnutls_record_send(session, framed.data(), framed.size());
        } else {
          send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
    }
    if (session) gnutls_deinit(session);
    close(fd);
  }

  Shape m_shape;
  int m_udp = -1, m_tcp = -1, m_tls = -1;
  uint16_t m_udpPort = 0, m_tcpPort = 0, m_tlsPort = 0;
  gnutls_certificate_credentials_t m_credentials = nullptr;
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_connections;  // the accepting thread's only
  std::thread m_thread;
};

// The plain answer to query: its header and question, one A record
// 192.0.2.9 (TTL 300) whose owner points at the question.
Bytes AnswerTo(const Bytes& query) {
  SDnsMessageLayout layout;
  const char* error = nullptr;
  if (!ReadDnsMessageLayout(query.data(), query.size(), layout, error)) return {};
  Bytes out(query.begin(), query.begin() + layout.questionEnd);
  out[2] = 0x81;
  out[3] = 0x80;
  out[6] = 0, out[7] = 1, out[8] = 0, out[9] = 0, out[10] = 0, out[11] = 0;
  const Bytes record = {0xC0, 12, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4, 192, 0, 2, 9};
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

// The engine with one rule, *.tarnwick.test to server, started; DNSCrypt
// through library when one is named.
struct SStartedEngine {
  SStartedEngine(const CDnsServer& server, CInjections& injections, const std::string& library = "")
      : running({server}, {MakeRule(ERuleAction::ProcessServer, server.id, L"*.tarnwick.test"), DefaultRule()}) {
    if (!library.empty()) engine.DnsCrypt().SetLibraryName(ToWide(library, false));
    engine.SetInjectorForTesting(injections.Fn());
    EXPECT_TRUE(engine.Start());
  }
  CRunningConfiguration running;
  CDnsEngine engine;
};

class EngineAnswers : public ::testing::Test {
 protected:
  // The first answer the engine injects for query through server, or none
  // when a "DnsParser error" line comes first; the lines seen go to m_seen.
  // The DNSCrypt road's engine talks to the library stand-in, which answers
  // with answer(query).
  std::optional<Bytes> Resolve(const CDnsServer& server, const Bytes& query,
                               const std::function<Bytes(const Bytes&)>& answer = nullptr) {
    const bool library = server.protocol == EDnsProtocol::DnsCrypt;
    if (library) {
      Library().Reset(true);
      Library().SetAnswer(answer);
    }
    CInjections injections;
    SStartedEngine started(server, injections, library ? TARNWICK_DNSCRYPT_DOUBLE : "");
    CDnsEngine& engine = started.engine;
    EXPECT_EQ(DivertQuery(engine, query), InterceptAbsorbed);
    m_seen.clear();
    testsupport::WaitUntil(
        [&] {
          for (std::wstring& line : m_log.TakeTexts()) m_seen.push_back(std::move(line));
          return !injections.Items().empty() || Contains(m_seen, L"DnsParser error: ");
        },
        std::chrono::milliseconds(kWaitMs), std::chrono::milliseconds(kStepMs));
    EXPECT_TRUE(engine.Stop());
    if (library) {
      EXPECT_TRUE(engine.DnsCrypt().StopForTesting([] { Library().PushResult(0, 0, {}, 0); }));
    }
    const std::vector<SInjected> items = injections.Items();
    EXPECT_LE(items.size(), 1u);
    if (items.empty()) return std::nullopt;
    EXPECT_EQ(SockaddrToText(items[0].to), "10.0.0.2:40000");
    return items[0].message;
  }

  // The first DoQ connection to a server pays for the check of its
  // certificate and fails its query; later ones are taken at once.
  void CheckDoqCertificate(uint16_t port) {
    CInjections injections;
    SStartedEngine started(ServerFor(ETransport::Doq, port), injections);
    CDnsEngine& engine = started.engine;
    DivertQuery(engine, Query(1, "first.tarnwick.test."));
    std::vector<std::wstring> seen;
    EXPECT_TRUE(WaitForLogLine(m_log, L"TLS certificate for 127.0.0.1 is valid", seen, kWaitMs));
    EXPECT_TRUE(WaitForLogLine(m_log, L"first.tarnwick.test - ", seen, kWaitMs));
    EXPECT_TRUE(engine.Stop());
  }

  testsupport::LogCapture m_log{LogDebug};
  std::vector<std::wstring> m_seen;
};

// A DoQ server on 127.0.0.1 with the test CA's leaf that answers each query
// with answer(query).
std::unique_ptr<testsupport::CDoqTestServer> DoqServer(std::function<Bytes(const Bytes&)> answer) {
  testsupport::SDoqServerOptions options;
  options.certificatePem = DotLeaf().certificatePem + testsupport::TrustedCa().Certificate().certificatePem;
  options.keyPem = DotLeaf().keyPem;
  options.answer = std::move(answer);
  auto server = std::make_unique<testsupport::CDoqTestServer>(std::move(options));
  std::string error;
  EXPECT_TRUE(server->Start("127.0.0.1", 0, error)) << error;
  return server;
}

TEST_F(EngineAnswers, ALargeAnswerIsCutToWhatTheClientTakesWithTc) {
  testsupport::SUnboundOptions options;
  options.localZones = {"tarnwick.test. static"};
  for (int i = 1; i <= 100; ++i) options.localData.push_back("big.tarnwick.test. 300 IN A 192.0.2." + std::to_string(i));
  options.serverLines = {"max-udp-size: 4096"};  // so a client's 4096 holds the whole answer over UDP too
  options.tlsChainPem = DotLeaf().certificatePem;
  options.tlsKeyPem = DotLeaf().keyPem;
  testsupport::CUnboundServer unbound(options);
  ASSERT_TRUE(unbound.Running());

  struct {
    const char* name;
    std::optional<uint16_t> payload;  // the client's EDNS payload size
    size_t limit;
    bool cut;
  } cases[] = {
      {"no_edns", std::nullopt, 512, true},
      {"edns_300_counts_as_512", 300, 512, true},
      {"edns_1232", 1232, 1232, true},
      {"edns_4096_takes_it_whole", 4096, 4096, false},
  };
  // The DoQ server and the library stand-in hand on unbound's whole answer.
  const auto fromUnbound = [&](const Bytes& query) { return AskOverTcp(unbound.Port(), query); };
  const std::unique_ptr<testsupport::CDoqTestServer> doq = DoqServer(fromUnbound);
  CheckDoqCertificate(doq->Port());
  uint16_t id = 0x7000;
  for (ETransport transport : {ETransport::Udp, ETransport::Tcp, ETransport::Dot, ETransport::Doq,
                               ETransport::DnsCrypt}) {
    const uint16_t port = transport == ETransport::Dot ? unbound.TlsPort()
                          : transport == ETransport::Doq ? doq->Port()
                                                         : unbound.Port();
    const CDnsServer server = ServerFor(transport, port);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(TransportName(transport)) + "/" + c.name);
      const Bytes query = Query(++id, "big.tarnwick.test.", kDnsTypeA, c.payload);
      const std::optional<Bytes> injected = Resolve(server, query, fromUnbound);
      ASSERT_TRUE(injected) << ::testing::PrintToString(m_seen);
      EXPECT_LE(injected->size(), c.limit);
      platform::PktPtr pkt = Parsed(ClientReads(*injected, c.limit));
      ASSERT_TRUE(pkt) << "the client cannot parse what it read";
      EXPECT_EQ(ldns_pkt_id(pkt.get()), id);
      EXPECT_EQ(ldns_pkt_tc(pkt.get()), c.cut);
      EXPECT_EQ(ldns_pkt_edns(pkt.get()), c.payload.has_value());
      if (!c.cut) {
        EXPECT_EQ(ldns_pkt_ancount(pkt.get()), 100u);
      }
    }
  }

  // unbound, asked the same over UDP without EDNS, also answers with TC
  // within 512 bytes (it may keep other records).
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const Bytes query = Query(1, "big.tarnwick.test.");
  sockaddr_storage to = Ipv4("127.0.0.1", unbound.Port());
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
  uint8_t buffer[65536];
  const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
  close(fd);
  ASSERT_GT(got, 0);
  EXPECT_LE(got, 512);
  platform::PktPtr direct = Parsed(Bytes(buffer, buffer + got));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(ldns_pkt_tc(direct.get()));
}

// From a TCP server, an answer larger than one datagram carries reaches a
// client that advertised EDNS 65535, cut with TC.
TEST_F(EngineAnswers, AnAnswerLargerThanADatagramIsCutToOne) {
  CShapedUpstream upstream([](const Bytes& q) {
    Bytes a = AnswerTo(q);
    const Bytes record(a.end() - 16, a.end());
    a.resize(a.size() - 16);
    a[6] = 0x0F, a[7] = 0xFD;  // 4093 records
    for (int i = 0; i < 4093; ++i) a.insert(a.end(), record.begin(), record.end());
    a[11] = 1;
    a.insert(a.end(), {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});  // OPT, 4096
    return a;
  });
  const Bytes query = Query(0x6565, "b.tarnwick.test.", kDnsTypeA, 65535);
  const std::optional<Bytes> injected = Resolve(ServerFor(ETransport::Tcp, upstream.Port(ETransport::Tcp)), query);
  ASSERT_TRUE(injected) << ::testing::PrintToString(m_seen);
  EXPECT_LE(injected->size(), 65507u);
  platform::PktPtr pkt = Parsed(*injected);
  ASSERT_TRUE(pkt);
  EXPECT_TRUE(ldns_pkt_tc(pkt.get()));
  EXPECT_TRUE(ldns_pkt_edns(pkt.get()));
  EXPECT_GT(ldns_pkt_ancount(pkt.get()), 4000u);
  EXPECT_TRUE(Contains(m_seen, L"b.tarnwick.test - reply : type=A"));
}

// An OPT record advertising 1232 bytes with DO set, as an upstream answers
// the engine's own query for a validating rule.
const Bytes kOptDo = {0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0};

// answer with records appended, and the count of their section (6 answer,
// 10 additional) grown by count.
Bytes Appended(Bytes answer, size_t countAt, uint8_t count, std::initializer_list<Bytes> records) {
  answer[countAt + 1] = static_cast<uint8_t>(answer[countAt + 1] + count);
  for (const Bytes& record : records) answer.insert(answer.end(), record.begin(), record.end());
  return answer;
}

// A TSIG record of key. whose original id is the upstream query's.
Bytes TsigFor(const Bytes& query) {
  Bytes r = {3, 'k', 'e', 'y', 0, 0, 250, 0, 255, 0, 0, 0, 0, 0, 31};
  r.insert(r.end(), {11, 'h', 'm', 'a', 'c', '-', 's', 'h', 'a', '2', '5', '6', 0, 0, 0, 0x65, 0x53, 0xF1, 0, 1, 0x2C,
                     0, 4, 1, 2, 3, 4, query[0], query[1], 0, 0, 0, 0});
  r[14] = static_cast<uint8_t>(r.size() - 15);
  return r;
}

// Every shape over every transport; the process asks in mixed case, with and
// without EDNS. An answer that does not read is refused once, in a line
// that names the query.
TEST_F(EngineAnswers, OnlyAWholeMessageReachesTheClientWithItsOwnQuestion) {
  struct {
    const char* name;
    CShapedUpstream::Shape shape;
    const wchar_t* refused;  // the reader's text; null: the answer reaches the client
  } cases[] = {
      {"junk_after",
       [](const Bytes& q) {
         Bytes a = AnswerTo(q);
         a.insert(a.end(), 20, 0xEE);
         return a;
       },
       nullptr},
      {"question_in_lower_case",
       [](const Bytes& q) {
         Bytes a = AnswerTo(q);
         const size_t nameEnd = a.size() - 16 - 4;  // before the record, the type and the class
         for (size_t i = 12; i < nameEnd; ++i) a[i] = static_cast<uint8_t>(std::tolower(a[i]));
         return a;
       },
       nullptr},
      {"opt_length_past_the_end",
       [](const Bytes& q) {
         return Appended(AnswerTo(q), 10, 1, {{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 40, 0, 10, 0, 8}});
       },
       L"record runs past the message"},
      {"two_opt_records", [](const Bytes& q) { return Appended(AnswerTo(q), 10, 2, {kOptDo, kOptDo}); },
       L"more than one OPT record"},
      {"opt_in_the_answer_section", [](const Bytes& q) { return Appended(AnswerTo(q), 6, 1, {kOptDo}); },
       L"OPT record outside the additional section"},
      {"tsig_before_opt", [](const Bytes& q) { return Appended(AnswerTo(q), 10, 2, {TsigFor(q), kOptDo}); },
       L"TSIG record is not the last record"},
      {"cname_target_points_forward",
       [](const Bytes& q) {
         Bytes a = AnswerTo(q);
         a.resize(a.size() - 16);  // the question alone
         a[7] = 0;
         const size_t next = a.size() + 14;
         return Appended(a, 6, 2,
                         {{0xC0, 12, 0, 5, 0, 1, 0, 0, 1, 0x2C, 0, 2, static_cast<uint8_t>(0xC0 | next >> 8),
                           static_cast<uint8_t>(next)},
                          {3, 'c', 'd', 'n', 0xC0, 12, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4, 192, 0, 2, 9}});
       },
       L"name pointer does not point back to a name"},
      {"owner_length_byte_40",
       [](const Bytes& q) {
         Bytes a = AnswerTo(q);
         a.resize(a.size() - 16);
         a[7] = 0;
         Bytes record = {0x40};
         record.insert(record.end(), 0x40, 'q');
         record.insert(record.end(), {0, 0, 1, 0, 1, 0, 0, 1, 0x2C, 0, 4, 192, 0, 2, 9});
         return Appended(a, 6, 1, {record});
       },
       L"name is not retrieved"},  // the answer reader's text for any owner it cannot read
  };
  for (const auto& c : cases) {
    CShapedUpstream upstream(c.shape);
    for (const std::optional<uint16_t> payload : {std::optional<uint16_t>(1232), std::optional<uint16_t>()}) {
      const Bytes query = Query(0x0420, "MiXeD.TarnWick.test.", kDnsTypeA, payload);
      for (ETransport transport : {ETransport::Udp, ETransport::Tcp, ETransport::Dot}) {
        SCOPED_TRACE(std::string(c.name) + "/" + TransportName(transport) + (payload ? "/edns" : "/no_edns"));
        const std::optional<Bytes> injected = Resolve(ServerFor(transport, upstream.Port(transport)), query);
        ASSERT_EQ(injected.has_value(), c.refused == nullptr) << ::testing::PrintToString(m_seen);
        if (c.refused) {
          const std::wstring line = std::wstring(L"DnsParser error: ") + c.refused +
                                    L", name=MiXeD.TarnWick.test, type=A, id=1056, client=10.0.0.2:40000";
          EXPECT_EQ(std::count_if(m_seen.begin(), m_seen.end(),
                                  [&](const std::wstring& seen) { return seen.find(line) != std::wstring::npos; }),
                    1)
              << ::testing::PrintToString(m_seen);
          EXPECT_FALSE(Contains(m_seen, L" - reply "));
          continue;
        }
        // The client's id and question bytes, the record, and nothing after it.
        EXPECT_EQ(*injected, AnswerTo(query));
      }
    }
  }
}

// The answer to the engine's own upstream query carries what that query
// drew (here an OPT record with DO, CD and AD, and a TSIG record with the
// upstream id in it); dig gets its answer as it asked, without the TSIG
// record (a signed query is never resolved: it goes on to its own server).
TEST_F(EngineAnswers, TheClientGetsTheAnswerAsItAskedAndDigReadsIt) {
  CShapedUpstream upstream([](const Bytes& q) {
    Bytes a = AnswerTo(q);
    a[3] |= 0x30;  // AD, CD
    return Appended(a, 10, 2, {kOptDo, TsigFor(q)});
  });
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* flags;  // dig's flags line
    const char* edns;   // dig's EDNS line; null: no OPT record
    bool tsig;
    size_t limit;
  } cases[] = {
      {"no_edns", {"+noedns", "+noadflag"}, ";; flags: qr rd ra;", nullptr, false, 512},
      {"no_edns_ad", {"+noedns"}, ";; flags: qr rd ra ad;", nullptr, false, 512},
      {"edns", {}, ";; flags: qr rd ra ad;", "; EDNS: version: 0, flags:; udp: 1232", false, 1232},
      {"dnssec_ok", {"+dnssec"}, ";; flags: qr rd ra ad;", "; EDNS: version: 0, flags: do; udp: 1232", false, 1232},
      {"checking_disabled", {"+noedns", "+cdflag"}, ";; flags: qr rd ra ad cd;", nullptr, false, 512},
  };
  for (ETransport transport : {ETransport::Udp, ETransport::Tcp, ETransport::Dot}) {
    CInjections injections;
    SStartedEngine started(ServerFor(transport, upstream.Port(transport)), injections);
    CDnsEngine& engine = started.engine;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(TransportName(transport)) + "/" + c.name);
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"www.tarnwick.test", "A"});
      const SDigRun run = DigThroughEngine(engine, injections, args);
      ASSERT_TRUE(run.reply);
      EXPECT_LE(run.reply->size(), c.limit);
      platform::PktPtr pkt = Parsed(*run.reply);
      ASSERT_TRUE(pkt);
      EXPECT_EQ(ldns_pkt_tsig(pkt.get()) != nullptr, c.tsig);
      if (c.tsig) continue;  // dig cannot verify the upstream's signature
      EXPECT_FALSE(DigSaid(run, "malformed")) << ::testing::PrintToString(run.lines);
      EXPECT_TRUE(DigSaid(run, c.flags)) << ::testing::PrintToString(run.lines);
      EXPECT_EQ(DigSaid(run, "; EDNS:"), c.edns != nullptr);
      if (c.edns) {
        EXPECT_TRUE(DigSaid(run, c.edns)) << ::testing::PrintToString(run.lines);
      }
      EXPECT_FALSE(DigSaid(run, "TSIG PSEUDOSECTION"));
      EXPECT_EQ(DigSection(run, "ANSWER"), std::vector<std::string>{"www.tarnwick.test. IN A 192.0.2.9"});
    }
    EXPECT_TRUE(engine.Stop());
  }
}

TEST_F(EngineAnswers, ABlockAnswerNeverClaimsValidation) {
  CRule block = MakeRule(ERuleAction::Block, 0, L"*.blocked.test");
  block.block_return_zero_ip = true;
  CRunningConfiguration running({}, {block, DefaultRule()});
  CDnsEngine engine;
  for (uint16_t extra : {uint16_t{0x0020}, uint16_t{0x0030}}) {  // AD as dig sets it; with CD
    SCOPED_TRACE(extra);
    Bytes query = Query(0x0B0B, "ads.blocked.test.", kDnsTypeA, 4096);
    query[3] |= static_cast<uint8_t>(extra);
    Bytes packet(kInterceptBufferSize, 0);
    std::copy(query.begin(), query.end(), packet.begin());
    uint32_t length = static_cast<uint32_t>(query.size());
    ASSERT_EQ(engine.ProcessInterceptedQuery(packet.data(), length, DatagramContext{}, Ipv4("10.0.0.2", 40000),
                                             Ipv4("10.0.0.1", 53), L"app", 42),
              InterceptAnswered);
    platform::PktPtr pkt = Parsed(ClientReads(Bytes(packet.begin(), packet.begin() + length), 512));
    ASSERT_TRUE(pkt);
    EXPECT_TRUE(ldns_pkt_qr(pkt.get()));
    EXPECT_TRUE(ldns_pkt_rd(pkt.get()));
    EXPECT_TRUE(ldns_pkt_ra(pkt.get()));
    EXPECT_FALSE(ldns_pkt_ad(pkt.get()));
    EXPECT_EQ(ldns_pkt_cd(pkt.get()), (extra & 0x0010) != 0);
    EXPECT_EQ(ldns_pkt_ancount(pkt.get()), 1u);
  }
}

}  // namespace
