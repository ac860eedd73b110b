// The host's framework timers on their own thread: periodic and one-shot
// runs, a stop that waits for a running function, and the timer's end with
// its device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "PalvexDrv/host/kernel_host.h"
#include "PalvexDrv/kernel/wdf.h"
#include "tests/support/bounded_wait.h"

namespace {

using std::chrono::milliseconds;

std::atomic<int> g_periodicRuns{0}, g_onceRuns{0};
std::atomic<bool> g_inPeriodic{false};
WDFTIMER g_periodic = nullptr, g_once = nullptr;

void Periodic(WDFTIMER) {
  g_inPeriodic = true;
  std::this_thread::sleep_for(milliseconds(20));  // long enough for a stop to find it running
  ++g_periodicRuns;
  g_inPeriodic = false;
}
void Once(WDFTIMER) { ++g_onceRuns; }

NTSTATUS TimerDriverEntry(DRIVER_OBJECT* driverObject, std::u16string_view registryPath) {
  WDF_DRIVER_CONFIG config;
  WDFDRIVER driver = nullptr;
  NTSTATUS status = WdfDriverCreate(driverObject, registryPath, nullptr, &config, &driver);
  if (!NT_SUCCESS(status)) return status;
  PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, u"");
  WDFDEVICE device = nullptr;
  status = WdfDeviceCreate(&init, nullptr, &device);
  if (!NT_SUCCESS(status)) return status;
  WDF_TIMER_CONFIG timer;
  WDF_TIMER_CONFIG_INIT_PERIODIC(&timer, Periodic, 5);
  status = WdfTimerCreate(&timer, device, &g_periodic);
  if (!NT_SUCCESS(status)) return status;
  WDF_TIMER_CONFIG_INIT_PERIODIC(&timer, Once, 0);
  return WdfTimerCreate(&timer, device, &g_once);
}

TEST(HostTimer, RunsPeriodicallyOrOnceAndAWaitingStopOutlastsTheRunningFunction) {
  ASSERT_EQ(khost::LoadDriver(TimerDriverEntry), STATUS_SUCCESS);
  EXPECT_FALSE(WdfTimerStart(g_once, WDF_REL_TIMEOUT_IN_MS(1)));
  EXPECT_FALSE(WdfTimerStart(g_periodic, WDF_REL_TIMEOUT_IN_MS(1)));
  EXPECT_TRUE(testsupport::WaitUntil([] { return g_periodicRuns.load() >= 3 && g_onceRuns.load() == 1; }));
  EXPECT_TRUE(testsupport::WaitUntil([] { return g_inPeriodic.load(); }, milliseconds(5000), milliseconds(1)));
  EXPECT_TRUE(WdfTimerStop(g_periodic, true));
  EXPECT_FALSE(g_inPeriodic.load());
  int runs = g_periodicRuns.load();
  EXPECT_FALSE(WdfTimerStop(g_once, true));  // ran once and stopped itself
  EXPECT_EQ(g_onceRuns.load(), 1);
  EXPECT_EQ(g_periodicRuns.load(), runs);
  // Started again, then gone with the device.
  WdfTimerStart(g_periodic, WDF_REL_TIMEOUT_IN_MS(1));
  khost::UnloadDriver();
  EXPECT_GE(g_periodicRuns.load(), runs);
}

}  // namespace
