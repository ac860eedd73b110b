// The certificate checks that run beside the connections they serve: a DNS-
// over-TLS connection's first check (the TCP transport's long task), a DNS-
// over-QUIC connection's check, and the background re-check of a cached
// certificate. A check still running at exit
// would reach the certificate cache and GnuTLS's state as they are
// destroyed, so the one owner, made after the cache and destroyed before
// it, waits for the running checks and starts none once exit has begun.
//
// Threads: any; every operation holds m_mutex, and a check's own body runs
// without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class CCertificateChecks {
 public:
  CCertificateChecks();
  ~CCertificateChecks();
  CCertificateChecks(const CCertificateChecks&) = delete;
  CCertificateChecks& operator=(const CCertificateChecks&) = delete;

  // Runs body on a thread of its own. False, and body never runs, once exit
  // has begun, while a check under the same non-empty key still runs, or
  // when the system refuses the thread.
  bool Start(std::function<void()> body, std::vector<uint8_t> key = {});
  // Checks started and not yet ended.
  size_t Running();
  // Exit has begun: a check's result is no one's to act on.
  bool Closed();

 private:
  struct SCheck {
    std::thread thread;
    std::vector<uint8_t> key;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void ReapFinished();  // under m_mutex

  std::mutex m_mutex;
  std::list<SCheck> m_checks;  // under m_mutex
  bool m_closed = false;       // under m_mutex
};

// The one owner, made on first use.
CCertificateChecks& GetCertificateChecks();
