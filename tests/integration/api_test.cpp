// The local API of a running zelkd, driven by curl as a real client and by raw bytes where the
// request must be malformed. Every bad request gets its error and the daemon keeps serving.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/integration/support/unix_exchange.hpp"

namespace {

namespace fs = std::filesystem;
using zelk::test::DaemonProcess;

// What curl reported for one request. A status of 0 means that no HTTP status could be read from
// its output; `body` then holds what was printed, which the assertions show.
struct Answer {
  int status = 0;
  std::string body;
};

// Single quotes inside `text` are closed, escaped and reopened.
std::string shell_quote(const std::string& text) {
  // For example, it's becomes 'it'\''s', which the shell reads back as one word.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

using zelk::test::run_shell;

// The path goes as written (--path-as-is), so "/.." reaches the daemon unchanged. A body goes
// through a file: the longest ones do not fit on a command line.
Answer curl(const fs::path& socket, const std::string& method, const std::string& path,
            const std::optional<std::string>& body = std::nullopt) {
  // -sS hides the progress meter but keeps error messages, and -w appends a newline and the status
  // code after the body, which the end of this function relies on.
  std::string command = "curl -sS --path-as-is --max-time 60 --unix-socket " +
                        shell_quote(socket.string()) + " -X " + method + " -w '\\n%{http_code}'";
  // An empty string is not the same as no body: it still sends the JSON header with zero bytes of
  // content, which the "empty body" case needs.
  if (body) {
    const fs::path file = socket.parent_path() / "request-body";
    // The temporary stream is closed at the end of this statement, so the whole body is on disk
    // before curl reads it. Each call overwrites the same file, so calls with a body must not
    // overlap.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << *body;
    command += " -H 'Content-Type: application/json' --data-binary @" + shell_quote(file.string());
  }
  command += " " + shell_quote("http://localhost" + path) + " 2>&1";
  const std::string out = run_shell(command);
  // The last newline is the one -w wrote, even when the body has newlines of its own: "null", a
  // newline and "200" split into status 200 and body "null".
  const auto newline = out.rfind('\n');
  if (newline == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + newline + 1), out.substr(0, newline)};
}

// Runs a daemon of its own for each test, since gtest builds a new fixture every time, and expects
// it to exit with 0 on SIGTERM. Nothing a test adds or switches on carries over to the next one.
class ApiTest : public testing::Test {
 protected:
  // A failed ASSERT here skips the test body, but TearDown still runs. The polling at the end
  // gives up without failing after 600 tries with 100 ms pauses, at least a minute in all, and
  // leaves it to the test's own requests to show that the server never answered.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root";
    daemon_.start();
    ASSERT_TRUE(daemon_.wait_for_log("Starting the service.")) << daemon_.log();
    // The first answer on the user socket shows the server accepts.
    for (int i = 0; i < 600 && curl(user(), "GET", "/status").status != 200; ++i) ::usleep(100'000);
  }

  void TearDown() override {
    // A daemon that never started or that the test has already stopped, as the shutdown test does,
    // has no exit left to check.
    if (!daemon_.running()) return;
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  }

  // Writes a minimal package and returns its directory, which the tests send as `blob_desc`. The
  // object is just the word "object", not a BPF program, so the tests add, look up, stop and
  // delete such a BLOB but never get one started.
  fs::path package(const std::string& name) const {
    daemon_.dir().write("pkgs/" + name + "/prog.o", "object");
    daemon_.dir().write("pkgs/" + name + "/ZELK",
                        "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n");
    return daemon_.dir() / "pkgs" / name;
  }

  // The two sockets differ in privilege: the tests send their changes through root(), and expect
  // 403 when a route that changes something is called through user().
  fs::path root() const { return daemon_.socket(); }
  fs::path user() const { return daemon_.user_socket(); }

  DaemonProcess daemon_{ZELKD_BINARY};
};

TEST_F(ApiTest, BlobLifeThroughTheRoutes) {
  // The path is pasted into the JSON unescaped, so package names here must not contain quotes or
  // backslashes.
  auto added = curl(
      root(), "POST", "/blobs",
      R"({"blob_desc":")" + package("probe").string() + R"(","options":{"cascade_delete":false}})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = nlohmann::json::parse(added.body).at("blob_id");

  auto listed = curl(user(), "GET", "/blobs");
  ASSERT_EQ(listed.status, 200);
  auto list = nlohmann::json::parse(listed.body);
  // Fatal, because the checks below index the first element.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_TRUE(list[0]["registry_id"].is_null());
  EXPECT_EQ(list[0]["name"], "probe");
  // Never started: the shared model builds a parsed BLOB as stopped.
  EXPECT_EQ(list[0]["status"], "STOPPED");

  struct Case {
    fs::path socket;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string expected;  // the whole body, or a fragment when it starts with "~"
  };
  // The cases share one BLOB and run in order, so the delete has to stay behind the lookups and
  // stops that need it. Seven characters of the id find the BLOB and six do not. A lookup that
  // misses answers 200 with null, while restarting an unknown key is a 400. Stopping a BLOB that
  // was never started succeeds only with `idempotent` true; with false it is a 500.
  const std::vector<Case> cases = {
      {user(), "GET", "/blobs/" + id, {}, 200, "~\"id\":\"" + id + "\""},
      {user(), "GET", "/blobs/probe", {}, 200, "~\"id\":\"" + id + "\""},
      {user(), "GET", "/blobs/" + id.substr(0, 7), {}, 200, "~\"id\":\"" + id + "\""},
      {user(), "GET", "/blobs/" + id.substr(0, 6), {}, 200, "null"},
      {user(), "GET", "/blobs/nope", {}, 200, "null"},
      {user(),
       "DELETE",
       "/blobs/" + id,
       {},
       403,
       "{\"code\":\"INSUFFICIENT_PRIVILEGES\",\"message\":\"Insufficient Privileges: Blocking "
       "access to route DELETE /blobs/" +
           id + "\"}"},
      {user(), "POST", "/blobs/" + id + "/start", {}, 403, "~INSUFFICIENT_PRIVILEGES"},
      {root(), "POST", "/blobs/" + id + "/stop", R"({"options":{"idempotent":true}})", 200, "null"},
      {root(), "POST", "/blobs/" + id + "/stop", R"({"options":{"idempotent":false}})", 500,
       "~SCHEDULE_HANDLE_NOT_FOUND"},
      {root(), "POST", "/blobs/" + id + "/stop", "{}", 400,
       "{\"code\":\"BAD_REQUEST\",\"message\":\"Bad Request: Invalid JSON path: options\"}"},
      {root(),
       "POST",
       "/blobs/unknown_key/restart",
       {},
       400,
       "{\"code\":\"ZELK_INDEX_KEY\",\"message\":\"Invalid BLOB index key: unknown_key\"}"},
      {root(), "POST", "/blobs",
       R"({"blob_desc":")" + (daemon_.dir() / "pkgs").string() +
           R"(","options":{"cascade_delete":false}})",
       500, "~STORAGE_ERROR"},
      {root(), "DELETE", "/blobs/" + id, {}, 200, "null"},
      {user(), "GET", "/blobs/" + id, {}, 200, "null"},
      {user(), "GET", "/blobs", {}, 200, "[]"},
  };
  // The checks do not abort the loop, so one wrong answer does not hide the cases after it.
  for (const auto& c : cases) {
    const Answer answer = curl(c.socket, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << ": " << answer.body;
    if (c.expected.starts_with("~"))
      EXPECT_NE(answer.body.find(c.expected.substr(1)), std::string::npos)
          << c.method << " " << c.path << ": " << answer.body;
    else
      EXPECT_EQ(answer.body, c.expected) << c.method << " " << c.path;
  }
  // The refused start must also leave a line in the daemon's log, with method, path and status.
  EXPECT_TRUE(daemon_.wait_for_log("POST /blobs/" + id + "/start (403 Forbidden)"));
}

// The client sends a typed key as one percent-encoded segment; the daemon must find it by the
// decoded name, and an encoded '/' must stay inside the key.
TEST_F(ApiTest, AKeyWithABlankIsFoundThroughItsEncodedSegment) {
  auto added = curl(root(), "POST", "/blobs",
                    R"({"blob_desc":")" + package("two words").string() +
                        R"(","options":{"cascade_delete":false}})");
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = nlohmann::json::parse(added.body).at("blob_id");

  struct Case {
    fs::path socket;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string fragment;
  };
  // "%20" decodes to the blank and matches, while a capital W misses, so names compare by case.
  // "%2F" becomes part of the key instead of splitting the path: the error for the first delete
  // names "two/words" whole, and the BLOB is still there for the second delete.
  const std::vector<Case> cases = {
      {user(), "GET", "/blobs/two%20words", {}, 200, "\"id\":\"" + id + "\""},
      {user(), "GET", "/blobs/two%20Words", {}, 200, "null"},
      {user(), "GET", "/blobs/two%2Fwords", {}, 200, "null"},
      {root(), "POST", "/blobs/two%20words/stop", R"({"options":{"idempotent":true}})", 200,
       "null"},
      {root(), "DELETE", "/blobs/two%2Fwords", {}, 400, "Invalid BLOB index key: two/words"},
      {root(), "DELETE", "/blobs/two%20words", {}, 200, "null"},
      {user(), "GET", "/blobs/" + id, {}, 200, "null"},
  };
  for (const auto& c : cases) {
    const Answer answer = curl(c.socket, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.fragment), std::string::npos)
        << c.method << " " << c.path << ": " << answer.body;
  }
}

TEST_F(ApiTest, BadRequestsGetTheirErrorsAndTheDaemonKeepsServing) {
  struct Case {
    std::string name;
    fs::path socket;
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string fragment;
  };
  // The three stats cases at the end depend on their order: the first start switches the
  // statistics on, the second then conflicts with 409, and the read sees them active. No BLOB is
  // added in this test, so the "abc" lookup has nothing to match. The over-long body is 2 MiB of
  // blanks and must be refused for its size with 413, not as invalid JSON.
  const std::vector<Case> cases = {
      {"status", user(), "GET", "/status", {}, 200, "null"},
      {"unknown route", user(), "GET", "/nowhere", {}, 404, "Route not found: GET /nowhere"},
      {"wrong method", root(), "PUT", "/blobs", {}, 404, "ROUTE_NOT_FOUND"},
      {"malformed json", root(), "POST", "/whoami", "{\"owner_id\":", 400, "INVALID_JSON"},
      {"duplicate key", root(), "POST", "/blobs", R"({"blob_desc":"/a","blob_desc":"/b"})", 400,
       "INVALID_JSON"},
      {"wrong type", root(), "POST", "/blobs", R"({"blob_desc":5,"options":{}})", 400,
       "INVALID_JSON"},
      {"empty body", root(), "POST", "/blobs/x/stop", "", 400, "INVALID_JSON"},
      {"dot-dot key", root(), "DELETE", "/blobs/..", {}, 400, "ZELK_INDEX_KEY"},
      {"encoded traversal",
       root(),
       "DELETE",
       "/blobs/..%2F..%2Fetc",
       {},
       400,
       "Invalid BLOB index key: ../../etc"},
      {"bad percent-encoding",
       user(),
       "GET",
       "/blobs/a%2",
       {},
       400,
       "Invalid percent-encoding in path: /blobs/a%2"},
      {"ambiguous or short prefix", user(), "GET", "/blobs/abc", {}, 200, "null"},
      {"super route on user socket",
       user(),
       "POST",
       "/stats/start",
       {},
       403,
       "Insufficient Privileges: Blocking access to route POST /stats/start"},
      {"whoami set on user socket",
       user(),
       "DELETE",
       "/whoami",
       {},
       403,
       "INSUFFICIENT_PRIVILEGES"},
      {"over-long body", root(), "POST", "/blobs", std::string(2 * 1024 * 1024, ' '), 413,
       "PAYLOAD_TOO_LARGE"},
      {"stats on", root(), "POST", "/stats/start", {}, 200, "null"},
      {"stats on twice", root(), "POST", "/stats/start", {}, 409, "STATS_MANAGER_TASK_STATE"},
      {"stats read", user(), "GET", "/stats", {}, 200, R"({"active":true})"},
  };
  for (const auto& c : cases) {
    const Answer answer = curl(c.socket, c.method, c.path, c.body);
    // The case name goes into the message because several cases share a method and path.
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.fragment), std::string::npos) << c.name << ": " << answer.body;
  }

  // Sent as raw bytes because curl adds a Host header by itself, and HTTP/1.1 requires one.
  const std::string no_host =
      zelk::test::unix_exchange(user(), "GET /status HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(no_host.starts_with("HTTP/1.1 400")) << no_host;
  EXPECT_NE(no_host.find("Missing Host header"), std::string::npos);
  // The blank after \x02 also ends the escape; a hex digit in its place would be read as part of
  // it.
  const std::string garbage = zelk::test::unix_exchange(user(), "\x01\x02 nonsense\r\n\r\n");
  EXPECT_TRUE(garbage.starts_with("HTTP/1.1 400")) << garbage;
  // Announces 50 bytes of body but delivers four, so the request can never be completed. No answer
  // is checked; the evidence is the log line, which calls the listener behind the root socket
  // "Super".
  zelk::test::unix_exchange(
      root(), "POST /blobs HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"bl", false);
  EXPECT_TRUE(daemon_.wait_for_log("Error serving connection from listener Super"));

  // After all the malformed input, both listeners must still answer.
  EXPECT_EQ(curl(user(), "GET", "/status").status, 200);
  EXPECT_EQ(curl(root(), "GET", "/status").status, 200);
}

// Holds a connection that never sends a byte while the daemon is told to stop. An idle client must
// not delay or spoil the exit, and it must see its connection closed.
TEST_F(ApiTest, ShutdownCutsAnOpenConnectionAndLogsTheServerStop) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed above and the copy leaves out the last byte, so the path stays
  // terminated; one too long for the field would be cut and the connect below would fail.
  std::strncpy(address.sun_path, user().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The silent connection is still served after the others come and go.
  EXPECT_EQ(curl(user(), "GET", "/status").status, 200);
  daemon_.signal(SIGTERM);
  // Waiting for the exit first means the read below cannot block on a daemon that is still
  // running.
  EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  char byte;
  // 0 is an orderly end of stream; a reset connection would give -1 instead.
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  // Read only after the exit, so the last lines of the shutdown are included.
  const std::string log = daemon_.log();
  EXPECT_NE(log.find("Server received shutdown signal."), std::string::npos);
  EXPECT_NE(log.find("Stopping server."), std::string::npos);
  // Matches just the end of the message, so whatever stands before these words is left open.
  EXPECT_NE(log.find("connection tasks."), std::string::npos);
  EXPECT_NE(log.find("The server has terminated."), std::string::npos);
}

}  // namespace
