// Exports and imports through browser mode: a download behind the token, an upload on its
// own path with its own cap, and import_chats naming the upload, with progress events and
// the closing line, between two real app processes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <future>

#include "support/app_process.h"
#include "support/raw_http.h"

namespace tesmira::testing {
namespace {

// The token travels in the query string, so whatever the caller adds in `query` must begin with
// "&"; an empty `query` asks for the export of all chats. The Result is empty when the exchange
// itself fails, which is a different outcome from an HTTP error status, so it is tested before its
// status is read.
httplib::Result download(const AppProcess& app, const std::string& query) {
  httplib::Client client("127.0.0.1", app.port());
  client.set_read_timeout(120, 0);
  return client.Get("/api/export?token=" + app.token() + query);
}

// The answer's head as sent (an HTTP client would decode the file name's escapes).
std::string head_of(const AppProcess& app, const std::string& query) {
  RawConnection conn(app.port());
  conn.send("GET /api/export?token=" + app.token() + query +
            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) + "\r\n\r\n");
  // The wait ends at the blank line that closes the head. Each call is a new request on its own
  // connection, so the export is asked for again rather than shared with download().
  return conn.until("\r\n\r\n", std::chrono::seconds(20));
}

// The bytes go as the raw body, and the token goes in the Authorization header instead of the
// query that download() uses. The answer's JSON carries the `uploadId` that import_chats needs.
InvokeResult upload(AppProcess& app, const std::string& bytes) {
  return app.post("/api/upload", bytes, {{"Authorization", "Bearer " + app.token()}});
}

TEST(ExchangeChannel, AnExportDownloadedFromOneAppImportsIntoAnother) {
  TempDir dir;
  AppProcess from(dir / "from");
  // The accent, the colon and the slash are there for the file name check further down, which
  // needs characters that have to be escaped or replaced.
  const auto chat = from.invoke("create_chat", {{"title", "Código: tabla/prueba"}});
  ASSERT_EQ(chat.status, 200);
  const std::string id = chat.body["id"];
  ASSERT_EQ(from.invoke("add_message", {{"chatId", id}, {"role", "user"}, {"content", "| a |\n|---|\n| 1 |"}})
                .status,
            200);

  auto all = download(from, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->status, 200);
  EXPECT_NE(head_of(from, "").find("\r\nContent-Disposition: attachment; filename=\"Tesmira - chats.json\"; "
                                   "filename*=UTF-8''Tesmira%20-%20chats.json\r\n"),
            std::string::npos);
  // rfind with position 0 can match only at the very start, so a result of 0 means the body begins
  // with this text.
  EXPECT_EQ(all->body.rfind("{\"format\":\"tesmira-chats\",\"version\":2,", 0), 0u);

  auto md = download(from, "&chatId=" + id + "&format=markdown");
  ASSERT_TRUE(md);
  EXPECT_EQ(md->status, 200);
  EXPECT_EQ(md->get_header_value("Content-Type"), "text/markdown; charset=utf-8");
  // The title "Código: tabla/prueba" gives two names. In the plain one the two UTF-8 bytes of "ó"
  // become two underscores, hence "C__digo"; in filename* they stay as %C3%B3 and spaces become
  // %20. The colon and the slash turn into "_" in both.
  EXPECT_NE(
      head_of(from, "&chatId=" + id + "&format=markdown")
          .find("filename=\"C__digo_ tabla_prueba.md\"; filename*=UTF-8''C%C3%B3digo_%20tabla_prueba.md\r\n"),
      std::string::npos);
  // The table in the message must come out with its pipes and line breaks untouched, under the
  // heading for the user role.
  EXPECT_EQ(md->body, "# Código: tabla/prueba\n\n## Tú\n\n| a |\n|---|\n| 1 |\n");

  httplib::Client client("127.0.0.1", from.port());
  auto no_token = client.Get("/api/export?token=0");
  ASSERT_TRUE(no_token);
  EXPECT_EQ(no_token->status, 401);
  auto unknown = download(from, "&chatId=nada&format=json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, "No se encontró la conversación solicitada.");

  AppProcess to(dir / "to");
  const auto sent = upload(to, all->body);
  ASSERT_EQ(sent.status, 200) << sent.raw;
  const std::string upload_id = sent.body["uploadId"];
  const auto imported = to.invoke("import_chats", {{"uploadId", upload_id}});
  ASSERT_EQ(imported.status, 200) << imported.raw;
  EXPECT_EQ(imported.body["message"], "Se importó 1 chat (0 ya existían).");
  const auto progress = to.events_named("import-progress");
  ASSERT_FALSE(progress.empty());
  // The last event must show a finished import: one chat of one, and as many bytes done as the
  // uploaded document has.
  EXPECT_EQ(progress.back().data["chatsDone"], 1);
  EXPECT_EQ(progress.back().data["chatsTotal"], 1);
  EXPECT_EQ(progress.back().data["bytesDone"], all->body.size());
  // Exporting again from the second app must give the same bytes, so a field that the import
  // dropped or altered would show here. This holds only while the document carries nothing that
  // changes between runs, such as the time of the export.
  EXPECT_EQ(download(to, "")->body, all->body);
  // The upload is used once.
  const auto again = to.invoke("import_chats", {{"uploadId", upload_id}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "No se encontró el archivo subido para importar.");
  // An id written as a path gets the same answer as one already used.
  EXPECT_EQ(to.invoke("import_chats", {{"uploadId", "../../tesmira.db"}}).body,
            "No se encontró el archivo subido para importar.");
}

// A document of `chats` chats of `messages` messages each, as the export of the format's
// first version wrote it.
std::string big_export(int chats, int messages) {
  // The counts must agree with the loops below: big_export(4000, 25) announces 4000 chats and
  // 100000 messages. The version is 1 here, while the current export writes 2.
  std::string doc = "{\"format\":\"tesmira-chats\",\"version\":1,\"counts\":{\"folders\":0,\"chats\":" +
                    std::to_string(chats) + ",\"messages\":" + std::to_string(chats * messages) +
                    "},\n\"folders\":[],\n\"chats\":[";
  for (int c = 0; c < chats; ++c) {
    const std::string id = "chat-" + std::to_string(c);
    // The first element follows a bare line break and later ones a comma, so no comma trails. One
    // side has to be a std::string, because two character pointers cannot be added.
    doc += (c ? ",\n" : "\n") + std::string("{\"id\":\"") + id + "\",\"title\":\"Chat " + std::to_string(c) +
           "\",\"folderId\":null,\"isPinned\":false,\"modelId\":null,\"createdAt\":\"2024-01-01T00:00:00+00:"
           "00\","
           "\"updatedAt\":\"2024-01-01T00:00:00+00:00\",\"messages\":[";
    // Message ids join the chat's id and the index, as in "chat-3-7", so they are unique across
    // the whole document.
    for (int m = 0; m < messages; ++m)
      doc += (m ? ",\n" : "\n") + std::string("{\"id\":\"") + id + "-" + std::to_string(m) +
             "\",\"role\":\"user\",\"content\":\"" + std::string(400, 'x') +
             "\",\"tokensPerSec\":null,\"createdAt\":\"2024-01-01T00:00:00+00:00\"}";
    doc += "\n]}";
  }
  return doc + "\n]}\n";
}

// One transaction: a process killed in the middle of an import leaves no chat of it.
TEST(ExchangeChannel, AnImportKilledPartWayAddsNothing) {
  TempDir dir;
  // 4000 chats of 25 messages with 400 characters each make 40 MB of content alone, enough work to
  // catch the import before it ends.
  const std::string doc = big_export(4000, 25);
  {
    AppProcess app(dir / "data");
    const auto sent = upload(app, doc);
    ASSERT_EQ(sent.status, 200) << sent.raw;
    // invoke blocks until the answer comes, so it runs on another thread while this one watches
    // the events. The lambda holds `app` and `sent` by reference; both are declared before the
    // future, whose destructor waits for the thread, so they outlive it.
    auto running = std::async(std::launch::async, [&] {
      return app.invoke("import_chats", {{"uploadId", sent.body["uploadId"]}}, std::chrono::seconds(120));
    });
    const auto midway = app.wait_event(
        [](const ReceivedEvent& e) {
          // A count above zero means the import has already gone through some chats, so there is
          // something to undo.
          return e.name == "import-progress" && e.data["chatsDone"].get<int>() > 0;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(midway);
    // With all 4000 chats done, the kill would come too late to prove anything, so the test stops
    // here instead of passing by luck.
    ASSERT_LT(midway->data["chatsDone"].get<int>(), 4000) << "the import ended before the kill";
    // SIGKILL leaves the process no chance to clean up or roll back by itself.
    EXPECT_TRUE(app.stop(SIGKILL));
    // Only the end of the call matters: its result is not read, since the process that should
    // answer has been killed.
    running.wait();
  }
  // The second start opens the same folder, so the list shows what the database recovered from the
  // interrupted write.
  AppProcess again(dir / "data");
  EXPECT_EQ(again.invoke("list_chats").raw, "[]");
}

// Refusals come from the head, or from the first block of the body, never after reading
// gigabytes.
TEST(ExchangeChannel, UploadsAreRefusedEarly) {
  TempDir dir;
  AppProcess app(dir / "data");
  // The length is only declared in the head, never sent in full, so a case can announce gigabytes
  // and cost a few bytes.
  auto head = [&](const std::string& token, std::uint64_t length) {
    return "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port()) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // The first two bodies start with "[", which the check on the first block would accept, so their
  // refusal has to come from the token or the length: 5 GiB against a cap of 4. The third declares
  // 2 GB, under the cap, but sends just 256 KiB of a byte that is neither "{" nor "[", so the
  // answer must come without waiting for the rest.
  const struct {
    const char* name;
    std::string request;
    int status;
    const char* says;
  } cases[] = {
      {"wrong token", head(std::string(32, '0'), 10) + "[[[[", 401, "Unauthorized"},
      {"over the cap", head(app.token(), 5ull << 30) + "[[[[", 413, "más de 4 GiB"},
      {"2 GB of garbage", head(app.token(), 2'000'000'000) + std::string(256 * 1024, '\x9c'), 400,
       "no es JSON: no empieza por «{» ni por «[»"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(app.port());
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    // The explanation is in the body, so what follows the head is read as well.
    const std::string answer = conn.until("\r\n\r\n", std::chrono::seconds(20)) + conn.rest();
    EXPECT_EQ(answer_status(answer), c.status);
    EXPECT_NE(answer.find(c.says), std::string::npos) << answer;
  }
  // None of the refusals may leave a partial file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "data" / "uploads"));
  EXPECT_EQ(app.invoke("list_chats").raw, "[]");
}

}  // namespace
}  // namespace tesmira::testing
