#include "report/statistic.h"

#include "identity/machine_id.h"
#include "report/report_text.h"

// Lock discipline. The worker is ended by force only while the installer's thread holds
// m_lock, so the worker can never be ended inside its own locked section (the lock would
// stay held for good). The worker also never waits inside EnterCriticalSection: a thread
// ended while queued as a waiter of a critical section leaves the section's waiter
// bookkeeping wrong, so it spins on TryEnterCriticalSection, which either takes the lock or
// leaves no trace. Every locked section is a handful of instructions, so the spin is short.
void CStatistic::EnterLockFromWorker() {
  while (!TryEnterCriticalSection(&m_lock)) SwitchToThread();
}

void* (*g_queueHeapAlloc)(size_t bytes) = [](size_t bytes) -> void* {
  return HeapAlloc(GetProcessHeap(), 0, bytes);
};

// Kept out of line: __builtin_setjmp needs a frame of its own that stays alive until the
// allocator jumps back to it.
__attribute__((noinline)) bool AppendOrDrop(ReportQueue& queue, const StatRecord& record, void** jump) {
  if (__builtin_setjmp(jump) != 0) {
    jump[0] = nullptr;
    return false;  // an allocation failed: nothing was changed
  }
  queue.push_back(record);
  jump[0] = nullptr;
  return true;
}

// The wake-up event is set and reset only through these two, under m_lock, so
// m_eventSignalled always tells its state: appending to a queue the worker is already
// draining then costs no call into the platform (a round trip to the Wine server under
// Wine, about a fifth of an AddStatistic call).
void CStatistic::SignalLocked() {
  if (!m_eventSignalled) {
    SetEvent(m_wakeEvent);
    m_eventSignalled = true;
  }
}

void CStatistic::UnsignalLocked() {
  if (m_eventSignalled) {
    ResetEvent(m_wakeEvent);
    m_eventSignalled = false;
  }
}

// Whether the running worker has been asked to leave: the stop flag says a stop was asked
// for at some time, the counter that it was asked since this worker started.
bool CStatistic::StopRequestedLocked() const {
  return m_stopFlag != 0 && m_stopRequests != m_workerStopBase;
}

CStatistic::CStatistic()
    : m_queueJump(),
      m_worker(nullptr),
      m_queue(QueueAllocator<StatRecord>(m_queueJump)),
      m_wakeEvent(nullptr),
      m_stopFlag(0),
      m_inFlight(0),
      m_stopRequests(0),
      m_workerStopBase(0),
      m_workerEntered(0),
      m_workerModule(nullptr),
      m_eventSignalled(false),
      m_loaderLockHeld(false),
      m_stopBudgetMs(kStopBudgetMs),
      m_lastExitCode(STILL_ACTIVE) {
  for (wchar_t& c : m_machineIdText) c = 0;
  FormatMachineIdText(m_machineIdText);
  m_stopFlag = 0;
  InitializeCriticalSection(&m_lock);
  m_wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_worker = nullptr;
}

CStatistic::~CStatistic() {
  StopWorker();
  if (m_wakeEvent != nullptr) CloseHandle(m_wakeEvent);
  DeleteCriticalSection(&m_lock);
  m_queue.clear();  // discard what is left; the queue's storage goes with the member
}

bool CStatistic::QueueReport(int32_t nTaskType, int32_t nOperID, int32_t nGameID, int32_t nOperTime,
                             int32_t nRet, int32_t nErrcode, int32_t nSourceID) {
  if (m_worker == nullptr) {
    // No worker runs here, so these need no lock; the worker reads them under it.
    m_workerStopBase = m_stopRequests;
    m_inFlight = 0;
    m_workerEntered = 0;
    // The worker holds a reference on the module that contains its code, released as it
    // leaves (FreeLibraryAndExitThread). So the library stays mapped while a worker may
    // still run: an installer that unloads the plug-in right after each call (one that
    // offers no unload callback) no longer pulls the code out from under a worker that has
    // not even begun, nor makes the unload wait for it or end it in the loader's start-up.
    m_workerModule = nullptr;
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&WorkerMain), &self) &&
        self != GetModuleHandleW(nullptr)) {
      m_workerModule = self;
    } else if (self != nullptr) {
      FreeLibrary(self);  // linked into a program: the program outlives every thread
    }
    // A failure leaves the handle null; the record is still queued and the next call
    // tries again.
    m_worker = CreateThread(nullptr, 0, WorkerMain, this, 0, nullptr);
    if (m_worker == nullptr && m_workerModule != nullptr) {
      FreeLibrary(m_workerModule);
      m_workerModule = nullptr;
    }
  }

  StatRecord record = MakeStatRecord(nTaskType, nOperID, nGameID, nOperTime, nRet, nErrcode, nSourceID);
  wchar_t line[kLineChars];
  FormatRecordLine(line, kLineChars, record);
  OutputDebugStringW(line);

  // Out of memory the record is dropped: nothing may leave through the installer's call,
  // and the lock is released on that path too.
  EnterCriticalSection(&m_lock);
  const bool queued = AppendOrDrop(m_queue, record, m_queueJump);
  if (queued) SignalLocked();
  LeaveCriticalSection(&m_lock);
  return queued;
}

DWORD WINAPI CStatistic::WorkerMain(LPVOID parameter) {
  CStatistic* self = static_cast<CStatistic*>(parameter);
  InterlockedExchange(&self->m_workerEntered, 1);
  const HMODULE module = self->m_workerModule;  // this worker's own reference
  StatRecord record;
  for (;;) {
    WaitForSingleObject(self->m_wakeEvent, INFINITE);

    bool took = false;
    bool leave = false;
    self->EnterLockFromWorker();
    if (!self->m_queue.empty()) {
      record = self->m_queue.front();
      self->m_queue.pop_front();
      // Emptied: sleep after this record, unless a stop was asked for; then the worker
      // comes straight back to find the queue drained and leaves, and StopWorker's wait
      // ends with the last report instead of at its next pass.
      if (self->m_queue.empty() && !self->StopRequestedLocked()) self->UnsignalLocked();
      self->m_inFlight = 1;
      took = true;
    } else if (self->StopRequestedLocked()) {
      // Drained and asked to stop since this worker started.
      leave = true;
    } else {
      // Signalled with nothing to do: the event was left set by a stop that came before
      // this worker started (or by a stop that only wants the queue drained). Sleep until
      // the next record or stop request instead of spinning on the stale signal.
      self->UnsignalLocked();
    }
    LeaveCriticalSection(&self->m_lock);

    if (leave) {
      if (module != nullptr) FreeLibraryAndExitThread(module, 0);
      return 0;
    }
    if (took) {
      self->SendReport(record);  // a failed report is dropped, never repeated
      self->EnterLockFromWorker();
      self->m_inFlight = 0;
      LeaveCriticalSection(&self->m_lock);
    }
  }
}

// Ends the worker by force. The caller holds m_lock (see the lock discipline above) and
// has seen, under that same lock, that the worker cannot be inside the loader's thread-exit
// code: either something is still queued or in flight (the worker only leaves once both are
// done), or the worker was never asked to leave.
void CStatistic::EndWorkerByForce(const char* message, DWORD exitCode) {
  OutputDebugStringA(message);
  TerminateThread(m_worker, exitCode);
}

// How StopWorker ends the worker:
// - Nothing queued and nothing in flight ("all reported"): outside the loader lock the
//   worker has been asked to leave and returns by itself at once; StopWorker waits for
//   that. A thread that leaves by itself runs the loader's thread-exit code, and ending it
//   by force there could leave the loader lock held, so it is not done.
// - Inside the library's detach notification the loader lock is held and no thread can
//   begin or end, so the worker is not asked to leave: it drains the queue and goes back
//   to sleep on the event, where it is ended by force with exit code 0.
// - Budget spent with records queued or in flight: ended by force with 0xFFFFFFFF;
//   records stay queued. Only a worker that has begun to run WorkerMain is ended: before
//   that it is in the loader's thread start-up, which holds the loader lock, and ending it
//   there would leave the lock held and hang the process. Such a worker gets a few more
//   passes to begin; one that never does is left to begin later and drain the queue.
// - A worker that has not begun while the detach notification holds the loader lock can
//   only be waiting for that lock (it cannot begin until we return): ended at once, so the
//   unload never waits on it.
void CStatistic::StopWorker() {
  OutputDebugStringA("inform thread to exit");
  EnterCriticalSection(&m_lock);
  m_stopFlag = 1;
  if (!m_loaderLockHeld) m_stopRequests++;
  SignalLocked();
  LeaveCriticalSection(&m_lock);

  if (m_worker == nullptr) {
    OutputDebugStringA("thread don't existed");
    return;
  }

  LONG budget = m_stopBudgetMs;
  for (;;) {
    bool done = false;
    bool waitForExit = false;
    bool abandon = false;
    EnterCriticalSection(&m_lock);
    m_stopFlag = 1;
    SignalLocked();
    const bool allReported = m_queue.empty() && m_inFlight == 0;
    const bool entered = InterlockedCompareExchange(&m_workerEntered, 0, 0) != 0;
    if (allReported && m_loaderLockHeld) {
      EndWorkerByForce("all reported ,just terminated", 0);
      done = true;
    } else if (allReported) {
      OutputDebugStringA("all reported ,just terminated");
      waitForExit = true;
    } else if (m_loaderLockHeld && !entered) {
      EndWorkerByForce("wait too long,Terminated Report", 0xFFFFFFFF);
      done = true;
    } else if (budget <= 0 && entered) {
      EndWorkerByForce("wait too long,Terminated Report", 0xFFFFFFFF);
      done = true;
    } else if (budget <= -kStartGraceMs) {
      OutputDebugStringA("wait too long,Terminated Report");
      abandon = true;
    }
    LeaveCriticalSection(&m_lock);

    if (waitForExit) {
      // The worker leaves within moments; the rest of the budget (at least one pass) is
      // the bound. Past it, the thread is beyond our code, stuck in the platform's
      // thread exit: leave it to finish there rather than end it by force.
      WaitForSingleObject(m_worker, budget > static_cast<LONG>(kStopPassMs) ? budget : kStopPassMs);
      break;
    }
    if (abandon) break;  // see above: it will drain the queue when it begins
    if (done) {
      // TerminateThread only starts the end; let it complete before the handle is closed.
      WaitForSingleObject(m_worker, kStopPassMs);
      break;
    }
    budget -= kStopPassMs;
    if (WaitForSingleObject(m_worker, kStopPassMs) != WAIT_TIMEOUT) break;
  }

  GetExitCodeThread(m_worker, &m_lastExitCode);
  CloseHandle(m_worker);
  m_worker = nullptr;
}

size_t CStatistic::QueuedCountForTesting() {
  EnterCriticalSection(&m_lock);
  const size_t n = m_queue.size();
  LeaveCriticalSection(&m_lock);
  return n;
}
