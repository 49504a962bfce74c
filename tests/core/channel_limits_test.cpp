// Browser mode decides on a request's head alone: wrong tokens and bodies without a length
// are refused before any body is read, and connections that never finish their head or
// body are cut without taking the threads that answer the page.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/app_process.h"
#include "support/raw_http.h"

namespace tesmira::testing {
namespace {

class ChannelLimits : public ::testing::Test {
 protected:
  ChannelLimits() : app_(dir_ / "data") {}
  void SetUp() override {
    ASSERT_EQ(app_.invoke("get_settings").status, 200);
    start_kib_ = resident_kib(app_.pid());
  }
  // The process stays up, keeps answering, and holds little more memory than at start.
  void TearDown() override {
    EXPECT_EQ(app_.invoke("list_chats", Json::object(), std::chrono::seconds(10)).status, 200);
    EXPECT_LT(resident_kib(app_.pid()) - start_kib_, 100 * 1024);
  }
  std::string head(const std::string& token, const std::string& extra) const {
    return "POST /api/invoke/get_settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_.port()) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" + extra + "\r\n";
  }

  TempDir dir_;
  AppProcess app_;
  long start_kib_ = 0;
};

TEST_F(ChannelLimits, BodiesAreJudgedByTheirHeadBeforeAnyIsRead) {
  const std::string wrong(32, '0');
  const std::string chunk = "100000\r\n" + std::string(0x100000, '[') + "\r\n";
  struct Case {
    std::string name;
    std::string token;
    std::string extra_headers;
    std::string body_sent;  // a start only: the rest never comes
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked, wrong token", wrong, "Transfer-Encoding: chunked\r\n", chunk, 401},
      {"chunked, right token", app_.token(), "Transfer-Encoding: chunked\r\n", chunk, 411},
      {"over the cap, wrong token", wrong, "Content-Length: 4294967296\r\n", "[[[[", 401},
      {"over the cap, right token", app_.token(), "Content-Length: 33554433\r\n", "[[[[", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(app_.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(head(c.token, c.extra_headers)));
    conn.send(c.body_sent);
    EXPECT_EQ(conn.status(), c.status);
    EXPECT_TRUE(conn.closed_by_server());
  }
}

// Only a command with the right token may send a body: any other request is answered on
// its head while the body it announces is still to come.
TEST_F(ChannelLimits, NoBodyIsReadButACommandsWithTheToken) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(app_.port()) + "\r\n";
  const std::string big = "Content-Length: 31457280\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"page with a body", "GET / HTTP/1.1\r\n" + host + big, 413},
      {"unknown path", "POST /elsewhere HTTP/1.1\r\n" + host + big, 413},
      {"event stream with a body", "POST /api/events?token=" + app_.token() + " HTTP/1.1\r\n" + host + big,
       413},
      {"command without a token", "POST /api/invoke/get_settings HTTP/1.1\r\n" + host + big, 401},
      {"command with the token as a query",
       "POST /api/invoke/get_settings?token=" + app_.token() + " HTTP/1.1\r\n" + host + big, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(app_.port(), std::chrono::seconds(5));
    ASSERT_TRUE(conn.send(c.head + "\r\n[[[["));
    EXPECT_EQ(conn.status(), c.status);
    EXPECT_TRUE(conn.closed_by_server());
  }
}

// A body must arrive whole within the server's time limit, however it trickles; what came
// is answered as a body that ended early, and the threads stay free meanwhile.
TEST_F(ChannelLimits, ABodyThatDoesNotArriveInTimeEndsInABadRequest) {
  for (const bool trickles : {false, true}) {
    SCOPED_TRACE(trickles ? "a byte every 100 ms" : "never finishes");
    RawConnection conn(app_.port());
    ASSERT_TRUE(conn.send(head(app_.token(), "Content-Length: 1000\r\n") + "{\"a\":"));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
      while (trickles && !done) {
        if (!conn.send(" ")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    EXPECT_EQ(app_.invoke("get_settings", Json::object(), std::chrono::seconds(2)).status, 200);
    EXPECT_EQ(conn.status(), 400);
    done = true;
    trickle.join();
  }
}

// Slow senders with and without the token, and event streams, take no thread from a
// quick command; a stream whose client has gone frees its thread at once.
TEST_F(ChannelLimits, QuickCommandsAnswerBesideSlowSendersAndStreams) {
  const std::string stream_head = "GET /api/events?token=" + app_.token() +
                                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_.port()) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> slow, streams;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<RawConnection>(app_.port()));
    ASSERT_TRUE(slow.back()->send(
        head(i % 2 ? app_.token() : std::string(32, '0'), "Content-Length: 31457280\r\n") + "["));
  }
  // More streams than the server keeps threads for, so that ones whose client has gone
  // must be noticed for the last to start.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      streams.push_back(std::make_unique<RawConnection>(app_.port()));
      ASSERT_TRUE(streams.back()->send(stream_head));
      ASSERT_NE(streams.back()->until("stream-start", std::chrono::seconds(5)).find("stream-start"),
                std::string::npos)
          << "stream " << streams.size();
    }
    for (int i = 0; i < 20; ++i)
      ASSERT_EQ(app_.invoke("get_settings", Json::object(), std::chrono::seconds(2)).status, 200);
    if (round == 0) streams.clear();
  }
  for (auto& conn : slow) conn->send("[");
  ASSERT_EQ(app_.invoke("list_chats", Json::object(), std::chrono::seconds(2)).status, 200);
}

TEST_F(ChannelLimits, IdleConnectionsNeitherBlockThePageNorStay) {
  const std::string started =
      "POST /api/invoke/list_chats HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app_.port()) + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(app_.port()));
    ASSERT_TRUE(idle.back()->connected());
    if (i % 2) {
      ASSERT_TRUE(idle.back()->send(started));
    }
  }
  // Far less than the time the idle ones would hold the server's threads before.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(app_.invoke("list_chats", Json::object(), std::chrono::seconds(2)).status, 200);
  for (auto& conn : idle) EXPECT_TRUE(conn->closed_by_server());
}

TEST_F(ChannelLimits, LoopbackAnswersAreNotCompressed) {
  for (const std::string path : {"/", "/api/invoke/list_chats"}) {
    SCOPED_TRACE(path);
    RawConnection conn(app_.port());
    ASSERT_TRUE(conn.send((path == "/" ? "GET " : "POST ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(app_.port()) + "\r\nAuthorization: Bearer " + app_.token() +
                          "\r\nACCEPT-encoding: br, gzip, deflate\r\nContent-Length: 0\r\n\r\n"));
    const std::string answer = conn.rest();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    std::string lower = answer.substr(0, answer.find("\r\n\r\n"));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("content-encoding"), std::string::npos) << lower;
  }
}

}  // namespace
}  // namespace tesmira::testing
