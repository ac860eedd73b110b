// Running under systemd with /ServiceMode, in place of the Service Control
// Manager. STOP is SIGTERM or SIGHUP: a signal handler writes the signal
// number to a self-pipe, and ServiceMainThread (the dispatcher's stand-in)
// reads it and calls ServiceCtrlHandler(SERVICE_CONTROL_STOP) outside
// signal context. The RUNNING and STOPPED reports are READY=1 and
// STOPPING=1 sent to $NOTIFY_SOCKET (nothing when it is unset); RUNNING
// only once the start has loaded the configuration and started the engine,
// since units ordered after this one start on it. Outside service mode the
// same pipe carries SIGTERM, SIGHUP and SIGINT to the UI loop, which closes
// the main window as Exit does.
//
// The service also tells systemd what it does (STATUS=: its start line, why
// a start failed, waiting for palvexdrv, filtering with what), and, where the
// unit asks for a watchdog, WATCHDOG=1 from the thread that takes the
// queries (CNetFilterProcessor's monitor), so that a program that stops
// taking them is ended and started again like one that crashed. SIGUSR1
// makes the log writer write at once to the log's current name (logrotate's
// postrotate sends it); SIGHUP stays a stop.
//
// A STOP that comes before the main window exists is remembered;
// OnMainWindowCreated posts the WM_CLOSE then, so the program stops instead
// of running on after it said it stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "Quorvane/platform/system_errors.h"
#include "Quorvane/platform/window_messages.h"

constexpr uint32_t SERVICE_CONTROL_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
using platform::ERROR_CALL_NOT_IMPLEMENTED;
constexpr unsigned WM_CLOSE = 0x10;

// g_hMainWnd, the main frame's window (0 until step 8 of the start-up), is
// the engine's: it posts server states to it.
#include "Quorvane/engine/server_state.h"

// Installs the SIGTERM, SIGHUP, SIGINT and SIGUSR1 handlers and makes the
// pipe; the read end, or -1 when the pipe could not be made. Once, before
// any thread starts.
int InstallStopSignals();
// The pipe's read end (-1 before InstallStopSignals).
int StopSignalDescriptor();
// What a byte read from the pipe asks for: a stop, or the log's reopen.
bool IsReopenSignal(unsigned char byte);
// Where the log's reopen goes: the application's log writer. Before the
// service thread or the UI loop reads the pipe.
void SetLogReopen(std::function<void()> reopen);
// Runs the reopen set above.
void ReopenLog();

// The detached service thread: turns every stop signal read from the pipe
// into a STOP, and SIGUSR1 into the log's reopen.
void ServiceMainThread();
// Reports the service running (READY=1, with status as STATUS=), unless a
// STOP came first: the end of a successful start.
void ServiceMain(const std::wstring& status = {});
// STATUS=text, one line; nothing outside a service manager, nor after a
// STOP (its "Stopped" status stays the last).
void ReportServiceStatus(const std::wstring& text);
// "Filtering: 2 servers, 1 pool, 5 rules" for the running configuration.
std::wstring FilteringStatusText();
// "1 server", "2 servers": a count with its noun.
std::wstring CountOf(size_t count, const std::wstring& noun);
// The service's start line: its unit (from its control group) and its user.
std::wstring ServiceStartLine();
// The unit this process runs in, as /proc/self/cgroup names it
// ("tarnwick.service"); empty outside one. cgroup: that file's text.
std::wstring ServiceUnitName(const std::string& cgroup);

// The driver client's monitor in service mode: WATCHDOG=1 when alive, the
// driver's state as STATUS=. Installed on g_NetFilterProcessor before it
// starts, with half the unit's watchdog interval (none without one).
void InstallServiceMonitor();
uint32_t ServiceCtrlHandler(uint32_t control);

// True once a STOP came. Any thread.
bool ServiceStopRequested();

// Stores the window in g_hMainWnd and delivers a STOP that came before.
void OnMainWindowCreated(platform::HWND window);

// Sends one state line ("READY=1") to $NOTIFY_SOCKET; false when unset or
// the send failed.
bool NotifyServiceManager(const std::string& state);

// Back to "no STOP seen" for tests.
void ResetServiceStateForTesting();
