// The reporter's queue, worker and stop procedure, with WinINet answered by a fake and
// the debugger output captured for real.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_http.h"
#include "report/report_settings.h"
#include "report/statistic.h"
#include "support/debug_capture.h"

namespace {

const char* const kInform = kInformMessage;
const char* const kNoThread = kNoThreadMessage;
const char* const kAllReported = kAllReportedMessage;
const char* const kTooLong = kTooLongMessage;

// The operation id (field27) of a request's object name, to tell records apart.
int OperId(const std::string& object) {
  const size_t at = object.find("&field27=");
  return at == std::string::npos ? -999 : atoi(object.c_str() + at + 9);
}

std::vector<int> OperIds(const std::vector<std::string>& objects) {
  std::vector<int> ids;
  for (const std::string& o : objects) ids.push_back(OperId(o));
  return ids;
}

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(5);
  }
  return true;
}

// A worker that finishes its last record while StopWorker waits for it leaves by itself
// and the wait ends without a message; one that finishes between two waits is found
// drained first ("all reported"). Either way nothing is ended by force.
void ExpectEndedByItselfOrAllReported(DebugCapture& capture) {
  Sleep(100);
  const std::vector<std::string> messages = StopMessages(capture.Lines());
  EXPECT_TRUE(messages == std::vector<std::string>{kInform} ||
              messages == (std::vector<std::string>{kInform, kAllReported}))
      << messages.size() << " messages, last: " << (messages.empty() ? "" : messages.back());
}

class ReporterTest : public ::testing::Test {
 protected:
  FakeHttpScope http;  // declared first: outlives the reporter and its worker
  DebugCapture capture;
  std::unique_ptr<CStatistic> reporter{new CStatistic()};

  void Queue(int operId) { ASSERT_TRUE(reporter->QueueReport(1, operId, 3, 4, 5, 6, 7)); }
};

TEST_F(ReporterTest, SendsRecordsInQueueOrderOneAtATime) {
  http.fake().sendMs = 20;
  Queue(101);
  Queue(102);
  Queue(103);
  ASSERT_TRUE(WaitUntil([&] { return http.SentCount() == 3; }, 10000));
  EXPECT_EQ(OperIds(http.SentObjects()), (std::vector<int>{101, 102, 103}));
  EXPECT_EQ(http.fake().maxInSend, 1);
  // One session, connection and request per record, each closed. The last record's
  // handles are closed after its send has counted, while the worker goes on: wait for
  // them (a slow machine took longer than this test's first look).
  size_t opens = 0, closes = 0;
  auto count = [&] {
    opens = closes = 0;
    for (const std::string& c : http.Calls()) {
      if (c == "open" || c == "connect" || c == "request") opens++;
      if (c.rfind("close:", 0) == 0) closes++;
    }
    return closes >= 9;
  };
  EXPECT_TRUE(WaitUntil(count, 10000));
  EXPECT_EQ(opens, 9u);
  EXPECT_EQ(closes, 9u);
  // Every queued record wrote its line, in order.
  ASSERT_TRUE(capture.WaitForPrefixCount("Palvex::nTaskType:", 3, 2000));
  const std::vector<std::string> lines = LinesStartingWith(capture.Lines(), "Palvex::nTaskType:");
  EXPECT_EQ(lines[0], "Palvex::nTaskType:1, nOperID:101, nGameID:3, nOperTime:4, nRet:5, nErrcode:6, nSourceID:7");
  EXPECT_EQ(lines[2], "Palvex::nTaskType:1, nOperID:103, nGameID:3, nOperTime:4, nRet:5, nErrcode:6, nSourceID:7");
}

TEST_F(ReporterTest, StopWithoutWorkerOnlyReportsThatNoneExists) {
  reporter->StopWorker();
  ASSERT_TRUE(capture.WaitForLine(kNoThread, 2000));
  EXPECT_EQ(StopMessages(capture.Lines()), (std::vector<std::string>{kInform, kNoThread}));
  EXPECT_FALSE(reporter->HasWorkerForTesting());

  // A second stop, as the destructor does after WaitThread, behaves the same.
  capture.Clear();
  reporter->StopWorker();
  ASSERT_TRUE(capture.WaitForLine(kNoThread, 2000));
  EXPECT_EQ(StopMessages(capture.Lines()), (std::vector<std::string>{kInform, kNoThread}));
}

TEST_F(ReporterTest, StopWithIdleWorkerEndsItAtOnceWithExitCodeZero) {
  Queue(1);
  ASSERT_TRUE(WaitUntil([&] { return http.SentCount() == 1; }, 5000));
  Sleep(50);  // the worker is back asleep on the event
  reporter->StopWorker();
  ASSERT_TRUE(capture.WaitForLine(kAllReported, 2000));
  EXPECT_EQ(StopMessages(capture.Lines()), (std::vector<std::string>{kInform, kAllReported}));
  EXPECT_FALSE(reporter->HasWorkerForTesting());
  EXPECT_EQ(reporter->LastWorkerExitCode(), 0u);
}

TEST_F(ReporterTest, StopDrainsQueuedRecordsWithinTheBudget) {
  http.fake().sendMs = 150;
  for (int i = 0; i < 6; i++) Queue(200 + i);
  reporter->StopWorker();
  EXPECT_EQ(OperIds(http.SentObjects()), (std::vector<int>{200, 201, 202, 203, 204, 205}));
  EXPECT_EQ(reporter->QueuedCountForTesting(), 0u);
  ExpectEndedByItselfOrAllReported(capture);
  EXPECT_EQ(reporter->LastWorkerExitCode(), 0u);
}

// The last record is taken from the queue before it is sent: an empty queue alone does
// not mean everything was reported.
TEST_F(ReporterTest, StopWaitsForTheRecordInFlight) {
  http.fake().sendMs = 1300;
  Queue(301);
  ASSERT_TRUE(WaitUntil([&] { return http.fake().inSend == 1; }, 5000));
  EXPECT_EQ(reporter->QueuedCountForTesting(), 0u);
  reporter->StopWorker();
  EXPECT_EQ(OperIds(http.SentObjects()), (std::vector<int>{301}));
  ExpectEndedByItselfOrAllReported(capture);
  EXPECT_EQ(reporter->LastWorkerExitCode(), 0u);
}

TEST_F(ReporterTest, BudgetSpentEndsTheWorkerAndKeepsTheRecordsForTheNextWorker) {
  reporter->SetStopBudgetForTesting(1000);
  http.fake().sendMs = 2500;
  Queue(401);
  Queue(402);
  Queue(403);
  ASSERT_TRUE(WaitUntil([&] { return http.fake().inSend == 1; }, 5000));
  const DWORD start = GetTickCount();
  reporter->StopWorker();
  const DWORD took = GetTickCount() - start;
  EXPECT_GE(took, 900u);  // two waits of 500 ms, then the forced end
  ASSERT_TRUE(capture.WaitForLine(kTooLong, 2000));
  EXPECT_EQ(StopMessages(capture.Lines()), (std::vector<std::string>{kInform, kTooLong}));
  EXPECT_EQ(reporter->LastWorkerExitCode(), 0xFFFFFFFFu);
  EXPECT_FALSE(reporter->HasWorkerForTesting());
  EXPECT_EQ(reporter->QueuedCountForTesting(), 2u);  // 401 was in flight when it was ended
  EXPECT_TRUE(http.SentObjects().empty());

  // A new record starts a new worker, which sends what the stop left first.
  http.fake().sendMs = 0;
  Queue(404);
  ASSERT_TRUE(WaitUntil([&] { return http.SentCount() == 3; }, 5000));
  EXPECT_EQ(OperIds(http.SentObjects()), (std::vector<int>{402, 403, 404}));
}

// After a stop the stop flag stays set and the event stays signalled; the worker started
// by the next record must not take that for a new stop request.
TEST_F(ReporterTest, WorkerStartedAfterStopSendsAndKeepsRunning) {
  reporter->StopWorker();  // Idle -> Stopped
  for (int round = 0; round < 3; round++) {
    Queue(500 + round);
    ASSERT_TRUE(WaitUntil([&] { return http.SentCount() == static_cast<size_t>(2 * round + 1); }, 5000));
    Sleep(100);
    EXPECT_TRUE(reporter->HasWorkerForTesting());
    Queue(600 + round);  // the same worker, still running, sends this one too
    ASSERT_TRUE(WaitUntil([&] { return http.SentCount() == static_cast<size_t>(2 * round + 2); }, 5000));
    capture.Clear();
    reporter->StopWorker();  // Running after stop -> Stopped
    ASSERT_TRUE(capture.WaitForLine(kAllReported, 2000));
    EXPECT_EQ(reporter->LastWorkerExitCode(), 0u);
  }
  EXPECT_EQ(OperIds(http.SentObjects()), (std::vector<int>{500, 600, 501, 601, 502, 602}));
}

struct StressRun {
  CStatistic* reporter;
  FakeHttp* fake;
  int rounds;
  bool sentLast;
  int forcedEnds;
};

DWORD WINAPI StressMain(LPVOID p) {
  StressRun* r = static_cast<StressRun*>(p);
  for (int i = 0; i < r->rounds; i++) {
    const int n = 1 + (i * 7) % 5;
    for (int k = 0; k < n; k++) r->reporter->QueueReport(9, i * 10 + k, 0, 0, 0, 0, 0);
    // Spin a little so the worker is caught in a different place each round.
    for (volatile int spin = 0; spin < (i * 7919) % 20000; spin = spin + 1) {
    }
    r->reporter->SetStopBudgetForTesting(0);  // records left: ended by force at once
    r->reporter->StopWorker();
    if (r->reporter->LastWorkerExitCode() == 0xFFFFFFFFu) r->forcedEnds++;
  }
  // Finally a record with the full budget: it and everything left before it are sent.
  r->reporter->SetStopBudgetForTesting(kStopBudgetMs);
  r->reporter->QueueReport(9, 999999, 0, 0, 0, 0, 0);
  r->reporter->StopWorker();
  r->sentLast = r->fake->bareLastOperId == 999999 && r->reporter->QueuedCountForTesting() == 0;
  return 0;
}

// Workers ended by force at arbitrary moments must never leave a lock held (the
// reporter's, or the loader's when an ended worker runs on into its thread exit): every
// later QueueReport and StopWorker still completes, and later records are sent. Which
// moments are hit depends on the scheduler, so the rounds are many.
TEST(ReporterStress, ForcedEndsAtRandomMomentsNeverLeaveTheLockHeld) {
  FakeHttpScope http;
  http.fake().bare = true;
  http.fake().sendMs = 2;
  CStatistic reporter;
  StressRun run{&reporter, &http.fake(), 300, false, 0};
  HANDLE thread = CreateThread(nullptr, 0, StressMain, &run, 0, nullptr);
  if (WaitForSingleObject(thread, 120000) != WAIT_OBJECT_0) {
    // A lock is held for good: the reporter's destructor, and even this process's
    // normal exit, would block on it. Say so and end here.
    fprintf(stderr, "a QueueReport or StopWorker blocked: a lock was left held\n");
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  CloseHandle(thread);
  EXPECT_TRUE(run.sentLast);
  EXPECT_GT(http.fake().bareSent, 1);
  EXPECT_GT(run.forcedEnds, 0);  // the rounds did end workers by force
}

// Failure of each WinINet step: its message, the handles closed and their order.
TEST(SendReport, EachFailingStepWritesItsMessageAndClosesInOrder) {
  struct Case {
    FailStep fail;
    int result;
    const char* message;  // null: none
    bool urlLine;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {FailStep::None, 1, nullptr, true,
       {"open", "connect", "request", "send", "close:request", "close:connection", "close:session"}},
      {FailStep::Open, 0, "[CStatistic] InternetOpen Failed!", false, {"open"}},
      {FailStep::Connect, 0, "[CStatistic] InternetConnect Failed! ", false, {"open", "connect", "close:session"}},
      {FailStep::OpenRequest, 0, "[CStatistic] HttpOpenRequest Failed! ", true,
       {"open", "connect", "request", "close:connection", "close:session"}},
      {FailStep::Send, 0, "[CStatistic] HttpSendRequest Failed! ", true,
       {"open", "connect", "request", "send", "close:request", "close:connection", "close:session"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "success");
    FakeHttpScope http;
    DebugCapture capture;
    CStatistic reporter;
    http.fake().fail = c.fail;
    const int result = reporter.SendReport(MakeStatRecord(1, 2, 3, 4, 5, -5, 7));
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(http.fake().calls, c.calls);
    // Wait for the last line this case writes, then compare all of them.
    const std::string last = c.message != nullptr ? c.message : "";
    if (!last.empty()) {
      ASSERT_TRUE(capture.WaitForLine(last, 2000));
    }
    if (last.empty()) {
      ASSERT_TRUE(capture.WaitForPrefixCount("Palvex::/cgi-bin/", 1, 2000));
    }
    std::vector<std::string> lines;
    for (const std::string& l : capture.Lines())
      if (l.rfind("Palvex::/", 0) == 0 || l.rfind("[CStatistic]", 0) == 0) lines.push_back(l);
    std::vector<std::string> expected;
    if (c.urlLine) expected.push_back("Palvex::" + http.fake().objects.at(0));
    if (c.message != nullptr) expected.push_back(c.message);
    EXPECT_EQ(lines, expected);
  }
}

// The same arguments in both kinds of build but two: an HTTPS build connects to port 443
// and asks for TLS on the request, with no other request flag (none of those that
// ignore certificate errors in particular).
#if PALVEX_REPORT_HTTPS
const INTERNET_PORT kExpectedPort = 443;
const DWORD kExpectedRequestFlags = INTERNET_FLAG_SECURE;
#else
const INTERNET_PORT kExpectedPort = 80;
const DWORD kExpectedRequestFlags = 0;
#endif

TEST(SendReport, CallsWinInetWithTheFixedArguments) {
  FakeHttpScope http;
  CStatistic reporter;
  ASSERT_EQ(reporter.SendReport(MakeStatRecord(1, 2, 3, 4, 5, -5, 7)), 1);
  const FakeHttp& f = http.fake();
  EXPECT_EQ(f.agent, L"Vemrix");
  EXPECT_EQ(f.accessType, static_cast<DWORD>(INTERNET_OPEN_TYPE_PRECONFIG));
  EXPECT_TRUE(f.proxyNull);
  EXPECT_TRUE(f.bypassNull);
  EXPECT_EQ(f.openFlags, 0u);
  EXPECT_EQ(f.server, PALVEX_REPORT_SERVER_HOST);
  EXPECT_EQ(f.port, kExpectedPort);
  EXPECT_EQ(f.user, L"(null)");
  EXPECT_EQ(f.password, L"(null)");
  EXPECT_EQ(f.service, static_cast<DWORD>(INTERNET_SERVICE_HTTP));
  EXPECT_EQ(f.connectFlags, 0u);
  EXPECT_EQ(f.connectContext, 0u);
  EXPECT_EQ(f.verb, "GET");
  EXPECT_EQ(f.version, "HTTP/1.0");
  EXPECT_EQ(f.referrer, PALVEX_REPORT_REFERRER);
  EXPECT_TRUE(f.acceptNull);
  EXPECT_EQ(f.requestFlags, kExpectedRequestFlags);
  EXPECT_EQ(f.requestContext, 0u);
  EXPECT_TRUE(f.headersNull);
  EXPECT_EQ(f.headersLength, 0u);
  EXPECT_TRUE(f.bodyNull);
  EXPECT_EQ(f.bodyLength, 0u);
  ASSERT_EQ(f.objects.size(), 1u);
  const std::string& url = f.objects[0];
  EXPECT_EQ(url.rfind("/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41&field1=-1&", 0), 0u);
  EXPECT_NE(url.find("&field30=-5&"), std::string::npos);
  EXPECT_NE(url.find("&field24=40018&field25=2015032501&"), std::string::npos);
  // field12 carries the reporter's machine id text: empty or 32 lowercase hex digits.
  const std::wstring id = reporter.MachineIdText();
  std::string narrowId(id.begin(), id.end());
  EXPECT_NE(url.find("&field12=" + narrowId + "&field13=-1&"), std::string::npos);
  EXPECT_TRUE(id.empty() || (id.size() == 32 && id.find_first_not_of(L"0123456789abcdef") == std::wstring::npos));
}

}  // namespace
