// What the offscreen tests share: a bounded pump of the UI loop,
// screenshots into build/artifacts/screenshots/ and a hang watchdog.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace uitest {

inline void Save(QWidget& widget, const char* name) {
  const std::filesystem::path folder = std::filesystem::path(TARNWICK_BUILD_DIR) / "artifacts" / "screenshots";
  std::filesystem::create_directories(folder);
  const std::string file = (folder / name).string();
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(file))) << file;
}

// Runs the UI loop until done or a bounded number of rounds.
template <class Done>
bool Pump(Done done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    usleep(5000);
  }
  return done();
}

// Ends the run with message when the test still runs after limit: a UI
// thread busy inside one pass of the event loop never gets back to a
// test's own bounded waits.
class CHangWatchdog {
 public:
  CHangWatchdog(std::string message, std::chrono::seconds limit)
      : m_thread([this, message = std::move(message), limit] {
          std::unique_lock lock(m_mutex);
          if (m_done.wait_for(lock, limit, [this] { return m_finished; })) return;
          std::fprintf(stderr, "%s\n", message.c_str());
          _exit(1);
        }) {}
  ~CHangWatchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_one();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::thread m_thread;
};

}  // namespace uitest
