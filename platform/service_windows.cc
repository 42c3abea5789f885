// Windows implementation of the service-manager part of the platform layer:
// the same program runs as a Windows service when the Service Control
// Manager starts it, and as the console program otherwise.
//
// The program sees what it sees under systemd: readiness ("READY=1" ->
// running), stopping ("STOPPING=1" -> stop pending), a keep-alive that
// advances a pending state's checkpoint, and stopRequested() where systemd
// would send its signal. Warnings, errors, start and stop go to the
// Application log under the source "Spoolpacer".

#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <atomic>
#include <cwctype>
#include <functional>
#include <string>

#include "platform/native.h"
#include "platform/platform.h"
#include "platform/windows_text.h"

namespace spoolpacer::platform {

namespace {

// The one event of the message table linked into the program (see
// platform/messages_windows.mc): its text is the record's only string, as it is.
constexpr DWORD kEventText = 1;

// The service, when the Service Control Manager started this process.
struct ServiceState {
  const std::function<int()>* program = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::atomic<bool> running{false};  // under the Service Control Manager
  std::atomic<bool> stopAsked{false};
  std::atomic<DWORD> checkPoint{0};
  std::atomic<DWORD> pendingState{0};  // the pending state last reported, or 0
  int exitStatus = 0;
  HANDLE eventSource = nullptr;
};
ServiceState& service() {
  static ServiceState state;
  return state;
}

// How long the manager should wait for the next sign of progress before it
// takes a pending state for a hung one. The program gives one at least
// every half of this (as it pings a systemd watchdog), also in the middle of
// a long copy, so a stop that finishes a large message is not taken for a
// hang.
constexpr DWORD kWaitHintMillis = 60'000;

void reportState(DWORD state, int exitStatus = 0) {
  ServiceState& self = service();
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  self.pendingState.store(pending ? state : 0);
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  // A status other than 0 is an error of the service's own, which is what
  // lets the failure actions restart it.
  status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
  status.dwWaitHint = pending ? kWaitHintMillis : 0;
  status.dwCheckPoint = pending ? ++self.checkPoint : 0;
  SetServiceStatus(self.handle, &status);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      service().stopAsked.store(true);
      reportState(SERVICE_STOP_PENDING);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR* arguments) {
  ServiceState& state = service();
  state.handle = RegisterServiceCtrlHandlerExW(arguments[0], onServiceControl, nullptr);
  if (state.handle == nullptr) return;
  state.running.store(true);
  reportState(SERVICE_START_PENDING);
  state.exitStatus = (*state.program)();
  reportState(SERVICE_STOPPED, state.exitStatus);
}

bool sameNameIgnoringCase(const wchar_t* a, const wchar_t* b) {
  for (; *a != L'\0' && *b != L'\0'; ++a, ++b)
    if (std::towlower(*a) != std::towlower(*b)) return false;
  return *a == *b;
}

// Whether services.exe started this process. The dispatcher alone is the
// documented test (it fails at once in a console program), and Windows
// needs nothing more. Wine does: its dispatcher connects a console program
// to the control pipe of whichever service is starting at that moment,
// taking that service's start for its own. When the process list cannot
// be read, the dispatcher decides.
bool startedByServiceControlManager() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  // The list is read twice: the parent may come before this process in it.
  const auto find = [snapshot](DWORD id, PROCESSENTRY32W& entry) {
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
      if (entry.th32ProcessID == id) return true;
    return false;
  };
  PROCESSENTRY32W self{};
  PROCESSENTRY32W parent{};
  const bool known = find(GetCurrentProcessId(), self);
  const bool parentFound = known && find(self.th32ParentProcessID, parent);
  CloseHandle(snapshot);
  if (!known) return true;
  return parentFound && sameNameIgnoringCase(parent.szExeFile, L"services.exe");
}

}  // namespace

int runUnderServiceManager(const std::function<int()>& program) {
  if (!startedByServiceControlManager()) return program();
  service().program = &program;
  // Own-process services ignore the name, which must still be there.
  wchar_t anyName[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{anyName, serviceMain}, {nullptr, nullptr}};
  // Returns at once with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when no
  // Service Control Manager started us; otherwise when the service stops.
  if (StartServiceCtrlDispatcherW(table)) return service().exitStatus;
  return program();
}

bool stopRequested() { return service().stopAsked.load(); }

void notifyServiceManager(const std::string& state) {
  ServiceState& self = service();
  if (!self.running.load()) return;
  if (state == "READY=1") {
    // A stop asked for during the start stays the state to report.
    if (!self.stopAsked.load()) reportState(SERVICE_RUNNING);
  } else if (state == "STOPPING=1") {
    reportState(SERVICE_STOP_PENDING);
  } else if (state == "WATCHDOG=1") {
    if (const DWORD pending = self.pendingState.load(); pending != 0) reportState(pending);
  }
  // A service's state has no free text, and the status line each minute
  // would flood the Event Log: STATUS= goes nowhere here.
}

bool serviceManagerListens() { return service().running.load(); }

std::int64_t watchdogTimeoutMillis() { return service().running.load() ? kWaitHintMillis : 0; }

namespace native {

void logEvent(LogLevel level, const std::string& text) {
  ServiceState& state = service();
  if (!state.running.load()) return;  // a console shows it already
  if (state.eventSource == nullptr)
    state.eventSource = RegisterEventSourceW(nullptr, L"Spoolpacer");
  if (state.eventSource == nullptr) return;
  const WORD type = level == LogLevel::error     ? EVENTLOG_ERROR_TYPE
                    : level == LogLevel::warning ? EVENTLOG_WARNING_TYPE
                                                 : EVENTLOG_INFORMATION_TYPE;
  const std::wstring message = wide(text);
  const wchar_t* strings[] = {message.c_str()};
  ReportEventW(state.eventSource, type, 0, kEventText, nullptr, 1, 0, strings, nullptr);
}

}  // namespace native

}  // namespace spoolpacer::platform
