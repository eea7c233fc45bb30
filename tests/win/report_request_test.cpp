// The report request for real: WinINet against a loopback server on port 80.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/statistic.h"
#include "support/debug_capture.h"
#include "support/loopback_server.h"

namespace {

std::string ExpectedRequestLine(const CStatistic& reporter, int operId) {
  const std::wstring id = reporter.MachineIdText();
  return "GET /cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41&field1=-1&field2=-1&field3=-1"
         "&field4=-1&field5=-1&field6=-1&field7=-1&field8=-1&field9=-1&field10=-1&field11=-1&field12=" +
         std::string(id.begin(), id.end()) +
         "&field13=-1&field14=-1&field15=-1&field16=-1&field17=-1&field18=-1&field19=3&field20=-1&field21=-1"
         "&field22=7&field23=-1&field24=40018&field25=2015032501&field26=1&field27=" +
         std::to_string(operId) +
         "&field28=5&field29=4&field30=-6&field31=-1&field32=-1&field33=&field34=&field35=-1&field36=-1&field37=-1"
         "&field38=-1&field39=-1&field40=-1&field41=-1 HTTP/1.0";
}

TEST(ReportRequest, OneGetPerRecordWithTheFixedHeaders) {
  LoopbackServer server;
  ASSERT_TRUE(server.Listening()) << "port 80 is taken";
  CStatistic reporter;
  // The same record twice: both must reach the server (no client-side cache answers).
  ASSERT_TRUE(reporter.QueueReport(1, 11, 3, 4, 5, -6, 7));
  ASSERT_TRUE(reporter.QueueReport(1, 12, 3, 4, 5, -6, 7));
  ASSERT_TRUE(reporter.QueueReport(1, 12, 3, 4, 5, -6, 7));
  reporter.StopWorker();
  ASSERT_TRUE(server.WaitForRequests(3, 5000));
  const std::vector<std::string> heads = server.Requests();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(server.RequestLines(),
            (std::vector<std::string>{ExpectedRequestLine(reporter, 11), ExpectedRequestLine(reporter, 12),
                                      ExpectedRequestLine(reporter, 12)}));
  for (const std::string& head : heads) {
    EXPECT_EQ(HeaderValue(head, "User-Agent"), "Vemrix");
    EXPECT_EQ(HeaderValue(head, "Referer"), "http://127.0.0.1/");
    EXPECT_EQ(HeaderValue(head, "Host"), "127.0.0.1");
  }
}

TEST(ReportRequest, ErrorStatusCountsAsSent) {
  LoopbackServer server(ServerMode::ErrorStatus);
  ASSERT_TRUE(server.Listening());
  DebugCapture capture;
  CStatistic reporter;
  EXPECT_EQ(reporter.SendReport(MakeStatRecord(1, 2, 3, 4, 5, 6, 7)), 1);
  EXPECT_EQ(server.Requests().size(), 1u);
  Sleep(100);
  EXPECT_TRUE(LinesStartingWith(capture.Lines(), "[CStatistic]").empty());
}

struct FaultCase {
  const char* name;
  bool listen;
  ServerMode mode;
};

// A server that is absent or breaks the connection: the request fails or succeeds, but
// SendReport returns and says which with its result and message.
TEST(ReportRequest, AbsentOrResettingServerFailsTheRequestOnly) {
  const FaultCase cases[] = {{"nothing listening", false, ServerMode::Answer}, {"reset", true, ServerMode::Reset}};
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LoopbackServer> server;
    if (c.listen) {
      server.reset(new LoopbackServer(c.mode));
      ASSERT_TRUE(server->Listening());
    }
    DebugCapture capture;
    CStatistic reporter;
    const int result = reporter.SendReport(MakeStatRecord(1, 2, 3, 4, 5, 6, 7));
    if (result == 0) {
      ASSERT_TRUE(capture.WaitForLine("[CStatistic] HttpSendRequest Failed! ", 2000));
    } else {
      EXPECT_TRUE(c.listen) << "a request without a server cannot have been sent";
    }
    if (!c.listen) {
      EXPECT_EQ(result, 0);
    }
  }
}

// A server that never answers: StopWorker gives up after its whole budget of 60 waits of
// 500 ms, ends the worker by force and keeps the records that were not sent.
TEST(ReportRequest, StalledServerSpendsTheBudgetThenEndsTheWorker) {
  LoopbackServer server(ServerMode::Stall);
  ASSERT_TRUE(server.Listening());
  DebugCapture capture;
  CStatistic reporter;
  ASSERT_TRUE(reporter.QueueReport(1, 1, 0, 0, 0, 0, 0));
  ASSERT_TRUE(reporter.QueueReport(1, 2, 0, 0, 0, 0, 0));
  ASSERT_TRUE(server.WaitForRequests(1, 5000));
  const DWORD start = GetTickCount();
  reporter.StopWorker();
  const DWORD took = GetTickCount() - start;
  EXPECT_GE(took, 29000u);
  EXPECT_LE(took, 33000u);
  ASSERT_TRUE(capture.WaitForLine("wait too long,Terminated Report", 2000));
  EXPECT_EQ(reporter.LastWorkerExitCode(), 0xFFFFFFFFu);
  EXPECT_GE(reporter.QueuedCountForTesting(), 1u);
}

}  // namespace
