#include "report/statistic.h"

#include <new>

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

CStatistic::CStatistic()
    : m_worker(nullptr),
      m_wakeEvent(nullptr),
      m_stopFlag(0),
      m_inFlight(0),
      m_stopRequests(0),
      m_workerStopBase(0),
      m_workerEntered(0),
      m_loaderLockHeld(false),
      m_stopBudgetMs(kStopBudgetMs) {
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
  std::deque<StatRecord>().swap(m_queue);  // discard what is left, with its storage
}

bool CStatistic::QueueReport(int32_t nTaskType, int32_t nOperID, int32_t nGameID, int32_t nOperTime,
                             int32_t nRet, int32_t nErrcode, int32_t nSourceID) {
  if (m_worker == nullptr) {
    // No worker runs here, so these need no lock; the worker reads them under it.
    m_workerStopBase = m_stopRequests;
    m_inFlight = 0;
    m_workerEntered = 0;
    // A failure leaves the handle null; the record is still queued and the next call
    // tries again.
    m_worker = CreateThread(nullptr, 0, WorkerMain, this, 0, nullptr);
  }

  StatRecord record = MakeStatRecord(nTaskType, nOperID, nGameID, nOperTime, nRet, nErrcode, nSourceID);
  wchar_t line[kLineChars];
  FormatRecordLine(line, kLineChars, record);
  OutputDebugStringW(line);

  bool queued = true;
  EnterCriticalSection(&m_lock);
  try {
    m_queue.push_back(record);
  } catch (...) {
    // Out of memory: the record is dropped; nothing may leave through the installer's
    // call, and the lock is released below on this path too.
    queued = false;
  }
  if (queued) SetEvent(m_wakeEvent);
  LeaveCriticalSection(&m_lock);
  return queued;
}

DWORD WINAPI CStatistic::WorkerMain(LPVOID parameter) {
  CStatistic* self = static_cast<CStatistic*>(parameter);
  InterlockedExchange(&self->m_workerEntered, 1);
  StatRecord record;
  for (;;) {
    WaitForSingleObject(self->m_wakeEvent, INFINITE);

    bool took = false;
    bool leave = false;
    self->EnterLockFromWorker();
    if (!self->m_queue.empty()) {
      record = self->m_queue.front();
      self->m_queue.pop_front();
      if (self->m_queue.empty()) ResetEvent(self->m_wakeEvent);
      self->m_inFlight = 1;
      took = true;
    } else if (self->m_stopFlag != 0 && self->m_stopRequests != self->m_workerStopBase) {
      // Drained and asked to stop since this worker started.
      leave = true;
    } else {
      // Signalled with nothing to do: the event was left set by a stop that came before
      // this worker started (or by a stop that only wants the queue drained). Sleep until
      // the next record or stop request instead of spinning on the stale signal.
      ResetEvent(self->m_wakeEvent);
    }
    LeaveCriticalSection(&self->m_lock);

    if (leave) return 0;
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
// - Budget spent with records queued or in flight, or a worker that has not begun to run
//   while the loader lock is held (it cannot begin until we return): ended by force with
//   0xFFFFFFFF; records stay queued.
void CStatistic::StopWorker() {
  OutputDebugStringA("inform thread to exit");
  EnterCriticalSection(&m_lock);
  m_stopFlag = 1;
  if (!m_loaderLockHeld) m_stopRequests++;
  SetEvent(m_wakeEvent);
  LeaveCriticalSection(&m_lock);

  if (m_worker == nullptr) {
    OutputDebugStringA("thread don't existed");
    return;
  }

  LONG budget = m_stopBudgetMs;
  for (;;) {
    bool done = false;
    bool waitForExit = false;
    EnterCriticalSection(&m_lock);
    m_stopFlag = 1;
    SetEvent(m_wakeEvent);
    const bool allReported = m_queue.empty() && m_inFlight == 0;
    const bool cannotRun = m_loaderLockHeld && InterlockedCompareExchange(&m_workerEntered, 0, 0) == 0;
    if (allReported && m_loaderLockHeld) {
      EndWorkerByForce("all reported ,just terminated", 0);
      done = true;
    } else if (allReported) {
      OutputDebugStringA("all reported ,just terminated");
      waitForExit = true;
    } else if (budget <= 0 || cannotRun) {
      EndWorkerByForce("wait too long,Terminated Report", 0xFFFFFFFF);
      done = true;
    }
    LeaveCriticalSection(&m_lock);

    if (waitForExit) {
      // The worker leaves within moments; the rest of the budget (at least one pass) is
      // the bound. Past it, the thread is beyond our code, stuck in the platform's
      // thread exit: leave it to finish there rather than end it by force.
      WaitForSingleObject(m_worker, budget > static_cast<LONG>(kStopPassMs) ? budget : kStopPassMs);
      break;
    }
    if (done) {
      // TerminateThread only starts the end; let it complete before the handle is closed.
      WaitForSingleObject(m_worker, kStopPassMs);
      break;
    }
    budget -= kStopPassMs;
    if (WaitForSingleObject(m_worker, kStopPassMs) != WAIT_TIMEOUT) break;
  }

  CloseHandle(m_worker);
  m_worker = nullptr;
}

size_t CStatistic::QueuedCountForTesting() {
  EnterCriticalSection(&m_lock);
  const size_t n = m_queue.size();
  LeaveCriticalSection(&m_lock);
  return n;
}
