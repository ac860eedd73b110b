#include "Quorvane/transports/certificate_checks.h"

#include <algorithm>
#include <system_error>

#include "Quorvane/transports/certificate_cache.h"

CCertificateChecks::CCertificateChecks() { GetCertificateCache(); }

CCertificateChecks::~CCertificateChecks() {
  std::list<SCheck> running;
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    running.swap(m_checks);
  }
  for (SCheck& check : running) check.thread.join();
}

void CCertificateChecks::ReapFinished() {
  std::erase_if(m_checks, [](SCheck& check) {
    if (!check.done->load()) return false;
    check.thread.join();
    return true;
  });
}

bool CCertificateChecks::Start(std::function<void()> body, std::vector<uint8_t> key) {
  std::lock_guard lock(m_mutex);
  if (m_closed) return false;
  ReapFinished();
  if (!key.empty() && std::any_of(m_checks.begin(), m_checks.end(),
                                  [&key](const SCheck& check) { return check.key == key; })) {
    return false;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([body = std::move(body), done] {
      body();
      done->store(true);
    });
  } catch (const std::system_error&) {
    return false;
  }
  m_checks.push_back({std::move(thread), std::move(key), std::move(done)});
  return true;
}

size_t CCertificateChecks::Running() {
  std::lock_guard lock(m_mutex);
  return static_cast<size_t>(
      std::count_if(m_checks.begin(), m_checks.end(), [](const SCheck& check) { return !check.done->load(); }));
}

bool CCertificateChecks::Closed() {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

CCertificateChecks& GetCertificateChecks() {
  static CCertificateChecks checks;
  return checks;
}
