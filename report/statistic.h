// CStatistic: the reporter. It queues one StatRecord per accepted AddStatistic call and
// runs one worker thread that sends the queued records, in order, one HTTP GET each.
#pragma once
#include <windows.h>

#include "report/queue_allocator.h"
#include "report/stat_record.h"

// How long StopWorker lets the worker drain: passes of kStopPassMs, kStopBudgetMs in all.
const DWORD kStopPassMs = 500;
const LONG kStopBudgetMs = 30000;
// Extra time a worker that has not yet begun to run, or is busy outside WinINet's calls,
// gets before it is left to finish by itself.
const LONG kStartGraceMs = 5000;
// How soon StopWorker, with the budget spent, looks again at a worker it may not end yet
// (busy outside WinINet's calls, or not yet begun).
const DWORD kBusyRetryMs = 10;

class CStatistic {
 public:
  CStatistic();
  virtual ~CStatistic();

  // Builds a record from the seven values of one AddStatistic call and queues it;
  // starts the worker first when none runs. Never waits for the network. Returns false
  // only when the record could not be queued for lack of memory.
  bool QueueReport(int32_t nTaskType, int32_t nOperID, int32_t nGameID, int32_t nOperTime, int32_t nRet,
                   int32_t nErrcode, int32_t nSourceID);

  // Asks the worker to drain the queue and leave; ends it by force when the budget is
  // spent. Blocks the caller for at most about kStopBudgetMs.
  void StopWorker();

  // Sends one record as one GET request. Returns 1 when the request was sent, else 0.
  int SendReport(StatRecord record) { return SendReport(record, CurrentGeneration()); }

  // The library's detach notification holds the loader lock: a worker that has not begun
  // to run yet cannot begin until it is released, so StopWorker must not wait for it.
  void NoteLoaderLockHeld() { m_loaderLockHeld = true; }

  // False when the wake-up event could not be created: the reporter cannot work.
  bool Ready() const { return m_wakeEvent != nullptr; }

  const wchar_t* MachineIdText() const { return m_machineIdText; }

  // For tests: a shorter budget (the pass length stays kStopPassMs).
  void SetStopBudgetForTesting(LONG budgetMs) { m_stopBudgetMs = budgetMs; }
  // For tests: the number of records waiting.
  size_t QueuedCountForTesting();
  bool HasWorkerForTesting() const { return m_worker != nullptr; }
  // Exit code of the last worker StopWorker ended (STILL_ACTIVE when it never ended one).
  DWORD LastWorkerExitCode() const { return m_lastExitCode; }

 private:
  static DWORD WINAPI WorkerMain(LPVOID parameter);
  void EnterLock();
  void LeaveLock();
  // Takes the lock for the worker of that generation; a worker ended by force never gets
  // it again and waits here for its end.
  void EnterLockFromWorker(LONG generation);
  LONG CurrentGeneration();
  // SendReport as the worker of the given lock generation: it marks its WinINet calls.
  int SendReport(const StatRecord& record, LONG generation);
  void MarkNetworkCalls(LONG generation, LONG inCalls);
  void EndWorkerByForce(const char* message, DWORD exitCode);
  void SignalLocked();
  void UnsignalLocked();
  bool StopRequestedLocked() const;

  // Where a failed queue allocation returns to (see queue_allocator.h); used under the lock.
  // Declared first: the queue's allocator holds it from the queue's construction on.
  void* m_queueJump[5];

  HANDLE m_worker;
  // The reporter's lock: bit 0 held, the bits above the generation in which a worker
  // may take it (see the lock discipline in statistic.cpp). Guards the queue and the
  // fields marked below.
  volatile LONG m_lockWord;
  ReportQueue m_queue;
  HANDLE m_wakeEvent;
  LONG m_stopFlag;
  wchar_t m_machineIdText[33];

  // Kept under the lock, like the queue and the stop flag:
  // - m_inFlight: the worker has taken a record and not finished sending it. "All
  //   reported" means nothing queued and nothing in flight.
  // - m_inNetworkCalls: the worker is inside WinINet's calls, the only place it may be
  //   ended by force (see the lock discipline in statistic.cpp).
  // - m_stopRequests counts StopWorker calls; m_workerStopBase is its value when the
  //   running worker was started. Only a stop requested after its start makes a worker
  //   leave: the stop flag alone stays set for good after the first stop, and a worker
  //   started after it must not leave before the record that started it is queued.
  LONG m_inFlight;
  LONG m_inNetworkCalls;
  LONG m_stopRequests;
  LONG m_workerStopBase;
  // Set by the worker as its first act (read with interlocked operations).
  volatile LONG m_workerEntered;
  // The module reference the running worker holds (null when linked into a program).
  HMODULE m_workerModule;
  // Whether m_wakeEvent is set (under the lock; see SignalLocked).
  bool m_eventSignalled;
  bool m_loaderLockHeld;
  LONG m_stopBudgetMs;
  DWORD m_lastExitCode;
};
