// dig as the client of a query through the engine's intake: dig asks a UDP
// socket of the test on loopback; its query is diverted as the driver client
// hands it over (from 10.0.0.2:40000 to 10.0.0.1:53), and what the engine
// answers in place or injects goes back to dig, which says what it made of
// it. dig tries once, never over TCP, and every wait is bounded (generously:
// a validating rule's answer waits for its whole chain of trust).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/support/child_process.h"

namespace enginetest {

constexpr int kDigWaitMs = 10000;

struct SDigRun {
  Bytes query;                 // as dig sent it
  std::optional<Bytes> reply;  // what the engine gave back, as dig got it
  std::vector<std::string> lines;  // dig's output; empty when dig got nothing
};

inline bool DigSaid(const SDigRun& run, const std::string& part) {
  for (const std::string& line : run.lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// The header flags dig shows (";; flags: qr rd ra;" gives {"qr", "rd", "ra"}).
inline std::vector<std::string> DigFlags(const SDigRun& run) {
  std::vector<std::string> flags;
  for (const std::string& line : run.lines) {
    if (line.rfind(";; flags:", 0) != 0) continue;
    const std::string list = line.substr(9, line.find(';', 9) - 9);
    size_t at = 0;
    while (at < list.size()) {
      const size_t end = std::min(list.find(' ', at), list.size());
      if (end > at) flags.push_back(list.substr(at, end - at));
      at = end + 1;
    }
  }
  return flags;
}

inline bool DigFlag(const SDigRun& run, const std::string& flag) {
  const std::vector<std::string> flags = DigFlags(run);
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// dig's record lines of a section (";; ANSWER SECTION:" ...) with the TTL
// column left out, so that two answers given at other times compare.
inline std::vector<std::string> DigSection(const SDigRun& run, const std::string& section) {
  std::vector<std::string> records;
  bool inside = false;
  for (const std::string& line : run.lines) {
    if (line.rfind(";; ", 0) == 0 || line.empty()) {
      inside = line == ";; " + section + " SECTION:";
      continue;
    }
    if (!inside) continue;
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < line.size()) {
      const size_t end = line.find_first_of(" \t", at);
      if (end != at) fields.push_back(line.substr(at, end == std::string::npos ? end : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (fields.size() > 1) fields.erase(fields.begin() + 1);
    std::string record;
    for (const std::string& field : fields) record += (record.empty() ? "" : " ") + field;
    records.push_back(record);
  }
  return records;
}

// What dig printed about the answer it got: its output is read on a thread
// of its own, so its last line ("MSG SIZE") is waited for, bounded.
inline std::vector<std::string> DigOutput(testsupport::CChildProcess& dig, int waitMs) {
  dig.WaitForLine(";; MSG SIZE", waitMs);
  return dig.Lines();
}

// Runs dig with args against the DNS server on 127.0.0.1:port itself, the
// reference the engine's answers are held to.
inline SDigRun DigDirect(uint16_t port, std::vector<std::string> args, int waitMs = kDigWaitMs) {
  std::vector<std::string> command = {"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                      "+time=" + std::to_string(waitMs / 1000 + 1), "+ignore"};
  command.insert(command.end(), args.begin(), args.end());
  testsupport::CChildProcess dig(command);
  EXPECT_TRUE(dig.Started());
  EXPECT_EQ(dig.WaitExit(waitMs + 2000), 0);
  SDigRun run;
  run.lines = DigOutput(dig, waitMs);
  return run;
}

// The line of dig's output that begins with start ("; EDNS:"), or "".
inline std::string DigLine(const SDigRun& run, const std::string& start) {
  for (const std::string& line : run.lines) {
    if (line.rfind(start, 0) == 0) return line;
  }
  return "";
}

// Runs dig with args (server and port are added) against the engine; an
// answer is waited for at most waitMs.
inline SDigRun DigThroughEngine(CDnsEngine& engine, CInjections& injections, std::vector<std::string> args,
                                int waitMs = kDigWaitMs) {
  SDigRun run;
  uint16_t port = 0;
  const int fd = BoundLoopbackSocket(SOCK_DGRAM, port);
  std::vector<std::string> command = {"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), "+tries=1",
                                      "+time=" + std::to_string(waitMs / 1000 + 1), "+ignore"};
  command.insert(command.end(), args.begin(), args.end());
  {
    testsupport::CChildProcess dig(command);
    EXPECT_TRUE(dig.Started());
    pollfd p{fd, POLLIN, 0};
    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    uint8_t buffer[65536];
    ssize_t got = -1;
    if (poll(&p, 1, waitMs) == 1) {
      got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    }
    EXPECT_GT(got, 0) << "dig sent nothing";
    if (got > 0) {
      run.query.assign(buffer, buffer + got);
      const size_t before = injections.Items().size();
      Bytes packet(kInterceptBufferSize, 0);
      std::copy(run.query.begin(), run.query.end(), packet.begin());
      uint32_t length = static_cast<uint32_t>(run.query.size());
      const EInterceptResult verdict = engine.ProcessInterceptedQuery(
          packet.data(), length, DatagramContext{}, Ipv4("10.0.0.2", 40000), Ipv4("10.0.0.1", 53), L"dig", 77);
      if (verdict == InterceptAnswered) {
        run.reply = Bytes(packet.begin(), packet.begin() + length);
      } else if (verdict == InterceptAbsorbed) {
        if (injections.WaitFor(before + 1, waitMs)) run.reply = injections.Items().back().message;
      }
    }
    if (run.reply) {
      sendto(fd, run.reply->data(), run.reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
      // dig ends once it has printed what it got.
      EXPECT_EQ(dig.WaitExit(waitMs), 0);
      run.lines = DigOutput(dig, waitMs);
    }
  }
  close(fd);
  return run;
}

}  // namespace enginetest
