#include "report/statistic.h"

#include "identity/machine_id.h"
#include "report/report_text.h"

// Lock discipline. The worker is ended by force only while the installer's thread holds
// m_lockWord, so the worker can never be ended inside its own locked section (the lock
// would stay held for good). Ending a thread by force only starts its end, though: it may
// run on for a while (under Wine until a signal reaches it) and, once the installer's
// thread lets go of the lock, take it again, or find the queue drained and leave into the
// loader's thread-exit code, and die there holding the reporter's lock or the loader lock.
// So the lock word carries a generation beside its held bit: the installer's thread
// releases the lock into the next generation when it ends a worker, and a worker takes
// the lock only in the generation it started in. The compare-and-swap that would take the
// lock is the same step that finds the worker ended, so an ended worker never holds the
// lock again; it parks until its end reaches it.
//
// Ending a thread by force is safe only where it holds none of the process's locks. The
// worker spends its long waits inside WinINet's calls, on the network; everywhere else
// (debug output raises an exception and allocates, the queue allocates) it is busy for
// moments with the heap or the exception dispatcher's lock possibly held. So the worker
// marks, under the lock, when it enters and leaves WinINet, and StopWorker ends it by force
// only while it is marked (or asleep, or not yet begun); otherwise it waits a moment.
//
// Neither side waits inside a platform lock (a thread ended while queued as a waiter of a
// critical section leaves the section's waiter bookkeeping wrong): both spin with a
// yield. Every locked section is a handful of instructions, so the spin is short.
namespace {
const LONG kLockHeld = 1;
const LONG kLockGenerationStep = 2;  // the generation lives above the held bit

// Yields the processor while another thread holds the lock. SwitchToThread gives way
// only to a thread of this processor; past a few hundred rounds the holder is waiting for
// another processor, so sleep a tick instead of burning this one.
void YieldWhileLocked(unsigned& rounds) {
  if (++rounds < 256) {
    SwitchToThread();
  } else {
    Sleep(1);
  }
}
}  // namespace

void CStatistic::EnterLock() {
  unsigned rounds = 0;
  for (;;) {
    const LONG word = m_lockWord;
    if ((word & kLockHeld) == 0 && InterlockedCompareExchange(&m_lockWord, word | kLockHeld, word) == word) return;
    YieldWhileLocked(rounds);
  }
}

void CStatistic::LeaveLock() {
  // Only the holder changes a held word, so this read is the current value.
  InterlockedExchange(&m_lockWord, m_lockWord & ~kLockHeld);
}

// Returns holding the lock, or never: an ended worker's end may take a moment to reach
// it, and until then it only waits.
void CStatistic::EnterLockFromWorker(LONG generation) {
  unsigned rounds = 0;
  for (;;) {
    const LONG seen = InterlockedCompareExchange(&m_lockWord, generation | kLockHeld, generation);
    if (seen == generation) return;
    if ((seen & ~kLockHeld) != generation) {
      for (;;) Sleep(INFINITE);  // this worker was ended
    }
    YieldWhileLocked(rounds);
  }
}

void CStatistic::MarkNetworkCalls(LONG generation, LONG inCalls) {
  EnterLockFromWorker(generation);
  m_inNetworkCalls = inCalls;
  LeaveLock();
}

LONG CStatistic::CurrentGeneration() {
  return InterlockedCompareExchange(&m_lockWord, 0, 0) & ~kLockHeld;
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

// The wake-up event is set and reset only through these two, under the lock, so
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
      m_lockWord(0),
      m_queue(QueueAllocator<StatRecord>(m_queueJump)),
      m_wakeEvent(nullptr),
      m_stopFlag(0),
      m_inFlight(0),
      m_inNetworkCalls(0),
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
  m_wakeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  m_worker = nullptr;
}

CStatistic::~CStatistic() {
  StopWorker();
  if (m_wakeEvent != nullptr) CloseHandle(m_wakeEvent);
  m_queue.clear();  // discard what is left; the queue's storage goes with the member
}

bool CStatistic::QueueReport(int32_t nTaskType, int32_t nOperID, int32_t nGameID, int32_t nOperTime,
                             int32_t nRet, int32_t nErrcode, int32_t nSourceID) {
  if (m_worker == nullptr) {
    // No worker runs here, so these need no lock; the worker reads them under it.
    m_workerStopBase = m_stopRequests;
    m_inFlight = 0;
    m_inNetworkCalls = 0;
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
  EnterLock();
  const bool queued = AppendOrDrop(m_queue, record, m_queueJump);
  if (queued) SignalLocked();
  LeaveLock();
  return queued;
}

DWORD WINAPI CStatistic::WorkerMain(LPVOID parameter) {
  CStatistic* self = static_cast<CStatistic*>(parameter);
  // The lock's generation this worker runs in, read before it counts as entered: a
  // worker is ended by force only once it has entered, so no end comes in between.
  const LONG generation = self->CurrentGeneration();
  InterlockedExchange(&self->m_workerEntered, 1);
  const HMODULE module = self->m_workerModule;  // this worker's own reference
  StatRecord record;
  for (;;) {
    WaitForSingleObject(self->m_wakeEvent, INFINITE);

    bool took = false;
    bool leave = false;
    self->EnterLockFromWorker(generation);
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
    self->LeaveLock();

    if (leave) {
      if (module != nullptr) FreeLibraryAndExitThread(module, 0);
      return 0;
    }
    if (took) {
      self->SendReport(record, generation);  // a failed report is dropped, never repeated
      self->EnterLockFromWorker(generation);
      self->m_inFlight = 0;
      self->LeaveLock();
    }
  }
}

// Ends the worker by force. The caller holds the lock (see the lock discipline above) and
// has seen, under that same lock, that the worker holds none of the process's locks: it is
// inside WinINet's calls, asleep with everything reported, or not yet begun while the
// detach notification holds the loader lock; never in the loader's thread-exit code (the
// worker only leaves once nothing is queued or in flight, or when never asked to).
void CStatistic::EndWorkerByForce(const char* message, DWORD exitCode) {
  OutputDebugStringA(message);
  // Next generation first, so that the worker, however long its end takes, cannot take
  // the lock once we release it (see the lock discipline above).
  InterlockedExchangeAdd(&m_lockWord, kLockGenerationStep);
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
//   records stay queued. Only a worker that has begun to run WorkerMain and is inside
//   WinINet's calls is ended: before that it is in the loader's thread start-up, which
//   holds the loader lock, and elsewhere it may hold the heap's; ending it there would
//   leave the lock held and hang the process. A worker that has not begun gets a few more
//   passes to begin, one busy elsewhere is looked at again in a moment; one that is never
//   found where it may be ended within kStartGraceMs is left to drain the queue (inside
//   the detach notification, where its code is about to go, it is ended wherever it is).
// - A worker that has not begun while the detach notification holds the loader lock can
//   only be waiting for that lock (it cannot begin until we return): ended at once, so the
//   unload never waits on it.
void CStatistic::StopWorker() {
  OutputDebugStringA("inform thread to exit");
  EnterLock();
  m_stopFlag = 1;
  if (!m_loaderLockHeld) m_stopRequests++;
  SignalLocked();
  LeaveLock();

  if (m_worker == nullptr) {
    OutputDebugStringA("thread don't existed");
    return;
  }

  LONG budget = m_stopBudgetMs;
  for (;;) {
    DWORD pass = kStopPassMs;
    bool done = false;
    bool waitForExit = false;
    bool abandon = false;
    EnterLock();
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
    } else if (budget <= 0 && entered && m_inNetworkCalls != 0) {
      EndWorkerByForce("wait too long,Terminated Report", 0xFFFFFFFF);
      done = true;
    } else if (budget <= -kStartGraceMs && entered && m_loaderLockHeld) {
      // The library is about to be unmapped: a worker left running would crash.
      EndWorkerByForce("wait too long,Terminated Report", 0xFFFFFFFF);
      done = true;
    } else if (budget <= -kStartGraceMs) {
      OutputDebugStringA("wait too long,Terminated Report");
      abandon = true;
    } else if (budget <= 0) {
      // Busy outside WinINet, or still starting: either takes moments, so look again soon.
      pass = kBusyRetryMs;
    }
    LeaveLock();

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
    budget -= static_cast<LONG>(pass);
    if (WaitForSingleObject(m_worker, pass) != WAIT_TIMEOUT) break;
  }

  GetExitCodeThread(m_worker, &m_lastExitCode);
  CloseHandle(m_worker);
  m_worker = nullptr;
}

size_t CStatistic::QueuedCountForTesting() {
  EnterLock();
  const size_t n = m_queue.size();
  LeaveLock();
  return n;
}
