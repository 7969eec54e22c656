// tvxhost over HTTP: a real server process on a free loopback port, its own
// document root and store in a temporary folder, talked to with the tests'
// own client and raw sockets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace {

const std::string kBinary = TVXHOST_BINARY;
const std::string kCorkwall = CORKWALL_PLUGIN;
const std::string kCorkwarden = CORKWARDEN_PLUGIN;
// "掲示板" (bulletin board) in UTF-8, as a folder name and percent-encoded.
const std::string kBoardFolder = "\xe6\x8e\xb2\xe7\xa4\xba\xe6\x9d\xbf";
const std::string kBoardFolderUrl = "%E6%8E%B2%E7%A4%BA%E6%9D%BF";
const char kIndexPage[] = "<html><body>welcome \x82\xb1\x82\xf1</body></html>\n";
const char kSecret[] = "TOP SECRET outside the root";

// owner:corkwall pass, by `htpasswd -nbB` when it is installed.
std::string MakeHtpasswd(const std::string& folder) {
  std::string path = folder + "/owners.htpasswd";
  std::string command = "htpasswd -nbB owner 'corkwall pass' > '" + path + "' 2>/dev/null";
  if (system(command.c_str()) != 0 || ReadFile(path).find("owner:$2") != 0) {
    WriteFile(path, "owner:$2y$05$dHNtWriXeTOdI2u/mvL9gunWiPNjFd.H8m1SX1G30dbBpqFlV0u9y\n");
  }
  return path;
}

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string top = dir_->path();
    root_ = top + "/root";
    ASSERT_FALSE(top.empty());
    for (const std::string& folder :
         {std::string(""), std::string("/bbs"), std::string("/echo"), "/" + kBoardFolder,
          std::string("/broken"), std::string("/admin"), std::string("/private"),
          std::string("/sub")}) {
      ASSERT_EQ(mkdir((root_ + folder).c_str(), 0755), 0) << folder;
    }
    ASSERT_TRUE(WriteFile(root_ + "/index.html", kIndexPage));
    ASSERT_TRUE(WriteFile(root_ + "/style.css", "body { color: black }\n"));
    ASSERT_TRUE(WriteFile(root_ + "/sub/note.txt", "note\n"));
    ASSERT_TRUE(CopyFile(ECHO_PLUGIN, root_ + "/echo/echo.tvx"));
    ASSERT_TRUE(WriteFile(root_ + "/echo/echo.txt", "found beside the script"));
    ASSERT_TRUE(CopyFile(ECHO_PLUGIN, root_ + "/" + kBoardFolder + "/echo.tvx"));
    ASSERT_TRUE(WriteFile(root_ + "/" + kBoardFolder + "/echo.txt", "found in the board folder"));
    ASSERT_TRUE(CopyFile(ECHO_PLUGIN, root_ + "/private/echo.tvx"));
    ASSERT_TRUE(WriteFile(root_ + "/broken/x.tvx", "this is not a plug-in\n"));
    ASSERT_TRUE(CopyFile(NO_ENTRY_PLUGIN, root_ + "/broken/noentry.tvx"));
    ASSERT_TRUE(CopyFile(kCorkwarden.empty() ? ECHO_PLUGIN : kCorkwarden,
                         root_ + "/admin/corkwarden.tvx"));
    if (!kCorkwall.empty()) {
      ASSERT_TRUE(CopyFile(kCorkwall, root_ + "/bbs/board.tvx"));
    }
    ASSERT_TRUE(WriteFile(top + "/secret.txt", kSecret));
    ASSERT_TRUE(WriteFile(root_ + "/.hidden", "hidden"));
    ASSERT_EQ(symlink((top + "/secret.txt").c_str(), (root_ + "/out.txt").c_str()), 0);
    ASSERT_EQ(symlink("echo/echo.tvx", (root_ + "/echo-link.html").c_str()), 0);
    ASSERT_EQ(symlink("../admin/corkwarden.tvx", (root_ + "/bbs/admin-link.tvx").c_str()), 0);
    std::string htpasswd = MakeHtpasswd(top);
    log_ = top + "/access.log";
    errors_ = top + "/errors.log";
    store_ = top + "/store.db";

    server_ = new TestServer();
    std::string error;
    ASSERT_TRUE(server_->Start(kBinary,
                               {"--listen", "127.0.0.1:0", "--root", root_, "--store", store_,
                                "--access-log", log_, "--threads", "4", "--body-limit", "65536",
                                "--timeout", "2", "--post-rate", "0", "--auth", "/admin=" + htpasswd, "--allow",
                                "/private=10.9.9.9"},
                               errors_, &error))
        << error;
  }

  static void TearDownTestSuite() {
    if (server_ != nullptr) {
      EXPECT_EQ(server_->Stop(SIGTERM), 0) << ReadFile(errors_);
    }
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override { ASSERT_NE(server_, nullptr); }

  std::unique_ptr<TestClient> Client() { return std::make_unique<TestClient>(server_->port()); }

  std::string Get(const std::string& target) {
    return RawExchange(server_->port(),
                       "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       false);
  }

  static TempDir* dir_;
  static TestServer* server_;
  static std::string root_, log_, errors_, store_;
};

TempDir* HostTest::dir_ = nullptr;
TestServer* HostTest::server_ = nullptr;
std::string HostTest::root_, HostTest::log_, HostTest::errors_, HostTest::store_;


bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// True when the server has closed the connection (whatever it sent first).
bool ClosedByPeer(int fd) {
  while (true) {
    struct pollfd poll_fd = {fd, POLLIN, 0};
    if (poll(&poll_fd, 1, 0) <= 0) return false;
    char buffer[4096];
    ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got <= 0) return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

const TestClient::Headers kOwner = {{"Authorization", "Basic b3duZXI6Y29ya3dhbGwgcGFzcw=="}};

TEST_F(HostTest, PluginSeesTheRequestVariables) {
  // Raw, so that the query string is exactly as written here.
  std::string answer = RawExchange(
      server_->port(),
      "GET /echo//./echo.tvx?a=%41+b&c=%2e%2e HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Test: hello\r\nX_Under: sneaky\r\nAuthorization: Basic eDp5\r\n"
      "Connection: close\r\n\r\n",
      false);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("\r\nContent-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nX-Method: GET\r\n"), std::string::npos);
  std::string page = answer.substr(answer.find("\r\n\r\n") + 4);
  for (const std::string& line :
       {std::string("SCRIPT_NAME=/echo/echo.tvx\n"), "DOCUMENT_ROOT=" + root_ + "\n",
        std::string("REQUEST_METHOD=GET\n"), std::string("QUERY_STRING=a=%41+b&c=%2e%2e\n"),
        "SERVER_PORT=" + std::to_string(server_->port()) + "\n",
        std::string("SERVER_PROTOCOL=HTTP/1.1\n"), std::string("REMOTE_ADDR=127.0.0.1\n"),
        std::string("HTTP_X_TEST=hello\n")}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << " in\n" << page;
  }
  for (const char* absent : {"CONTENT_LENGTH=", "CONTENT_TYPE=", "HTTP_AUTHORIZATION",
                             "HTTP_X_UNDER", "HTTP_REMOTE_ADDR", "HTTP_LOCAL_PORT"}) {
    EXPECT_EQ(page.find(absent), std::string::npos) << absent << " in\n" << page;
  }
  EXPECT_EQ(page.substr(page.size() - 5), "BODY=");  // no body

  // Without a query string the variable is there and empty.
  auto client = Client();
  auto result = client->Get("/echo/echo.tvx");
  ASSERT_TRUE(result);
  EXPECT_NE(result->body.find("QUERY_STRING=\n"), std::string::npos);
}

TEST_F(HostTest, PluginGetsTheRawBody) {
  auto client = Client();
  auto result = client->Post("/echo/echo.tvx", "name=a%26b&body=x+y",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("REQUEST_METHOD=POST\n"), std::string::npos);
  EXPECT_NE(result->body.find("CONTENT_TYPE=application/x-www-form-urlencoded\n"),
            std::string::npos);
  EXPECT_NE(result->body.find("CONTENT_LENGTH=19\n"), std::string::npos);
  EXPECT_NE(result->body.find("BODY=name=a%26b&body=x+y"), std::string::npos);

  // A multipart body reaches the plug-in as sent, boundary and all, and so
  // does a URL-encoded body over 8 KiB (the HTTP library alone would refuse it).
  std::string multipart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"postitem\"\r\n\r\n1\r\n--XyZ--\r\n";
  result = client->Post("/echo/echo.tvx", multipart, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("CONTENT_TYPE=multipart/form-data; boundary=XyZ\n"),
            std::string::npos);
  EXPECT_NE(result->body.find("BODY=" + multipart), std::string::npos);

  std::string big = "body=" + std::string(20000, 'x');
  result = client->Post("/echo/echo.tvx", big, "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("CONTENT_LENGTH=20005\n"), std::string::npos);

  // A broken multipart body is the plug-in's to judge, not a 400.
  result = client->Post("/echo/echo.tvx", "garbage", "multipart/form-data; boundary=");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("BODY=garbage"), std::string::npos);
}

TEST_F(HostTest, HeadRunsThePluginAsHeadAndSendsNoBody) {
  std::string answer = RawExchange(
      server_->port(), "HEAD /echo/echo.tvx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      false);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("Content-Type: text/plain"), std::string::npos);
  // The header block ends the answer: no page bytes follow.
  EXPECT_EQ(answer.find("\r\n\r\n"), answer.size() - 4) << answer;
  // The plug-in ran, and saw the method as HEAD.
  EXPECT_NE(answer.find("X-Method: HEAD\r\n"), std::string::npos) << answer;
}

TEST_F(HostTest, RedirectAndStatusFromTheHeaderBlock) {
  auto client = Client();
  auto result = client->Get("/echo/echo.tvx?redirect");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->get_header_value("Location"), "/echo/echo.tvx");
  EXPECT_TRUE(result->body.empty());

  result = client->Get("/echo/echo.tvx?status");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(result->body, "missing");
}

TEST_F(HostTest, ScriptInANonAsciiFolderFindsItsNeighbours) {
  auto client = Client();
  // SCRIPT_NAME reaches the plug-in in Shift_JIS; it finds echo.txt the way
  // the board finds its templates.
  auto result = client->Get("/" + kBoardFolderUrl + "/echo.tvx?neighbour");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "found in the board folder");
  result = client->Get("/" + kBoardFolderUrl + "/echo.tvx");
  ASSERT_TRUE(result);
  EXPECT_NE(result->body.find("SCRIPT_NAME=/\x8c\x66\x8e\xa6\x94\xc2/echo.tvx\n"),
            std::string::npos)
      << result->body;
  // The redirect to that script name comes back as a UTF-8 URL (raw: the
  // client library would decode the header).
  std::string answer = Get("/" + kBoardFolderUrl + "/echo.tvx?redirect");
  EXPECT_EQ(StatusOf(answer), 302);
  EXPECT_NE(answer.find("\r\nLocation: /" + kBoardFolderUrl + "/echo.tvx\r\n"),
            std::string::npos)
      << answer;

  result = client->Get("/echo/echo.tvx?neighbour");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->body, "found beside the script");
}

TEST_F(HostTest, ResponseWithoutAValidHeaderBlockIs502) {
  auto client = Client();
  for (const char* mode : {"raw", "bare-lf", "badlen"}) {
    auto result = client->Get(std::string("/echo/echo.tvx?") + mode);
    ASSERT_TRUE(result) << mode;
    EXPECT_EQ(result->status, 502) << mode;
    EXPECT_EQ(result->body.find("no header block"), std::string::npos) << mode;
    EXPECT_EQ(result->body.find("hello"), std::string::npos) << mode;
  }
  std::string errors = ReadFile(errors_);
  EXPECT_NE(errors.find("echo.tvx: bad response"), std::string::npos) << errors;
  EXPECT_NE(errors.find("returned"), std::string::npos) << errors;
}

TEST_F(HostTest, StaticFiles) {
  auto client = Client();
  auto result = client->Get("/index.html");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(result->body, kIndexPage);
  std::string modified = result->get_header_value("Last-Modified");
  EXPECT_FALSE(modified.empty());

  result = client->Get("/");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, kIndexPage);

  result = client->Get("/style.css");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/css");

  result = client->Get("/index.html", {{"If-Modified-Since", modified}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 304);
  EXPECT_TRUE(result->body.empty());

  std::string head = RawExchange(
      server_->port(), "HEAD /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_NE(head.find("Content-Length: " + std::to_string(sizeof kIndexPage - 1) + "\r\n"),
            std::string::npos)
      << head;
  EXPECT_EQ(head.find("welcome"), std::string::npos);

  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/sub", 301},         // a folder wants its slash
      {"/sub/", 403},        // no index page, no listing
      {"/sub/note.txt", 200},
      {"/missing.html", 404},
      {"/missing.tvx", 404},
      {"/bbs/missing.tvx", 404},
      {"/nofolder/x.tvx", 404},
      {"/.hidden", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusOf(Get(c.target)), c.status) << c.target;
  EXPECT_NE(Get("/sub?x=1").find("Location: /sub/?x=1\r\n"), std::string::npos);
  // Bytes from 0x80 up in the query reach the Location header escaped;
  // control bytes are no part of a request target at all.
  EXPECT_NE(Get("/sub?a\xe6" "b").find("Location: /sub/?a%E6b\r\n"), std::string::npos);
  EXPECT_EQ(StatusOf(Get("/sub?a\x0b\x1b\x7f" "b")), 400);

  result = client->Post("/index.html", "x", "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 405);
  result = client->Delete("/index.html");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 405);
}

TEST_F(HostTest, RangesApplyToFilesNotToPluginPages) {
  auto client = Client();
  auto result = client->Get("/index.html", {{"Range", "bytes=0-5"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 206);
  EXPECT_EQ(result->body, "<html>");
  // A plug-in's page is made anew for each request: the whole page, as 200.
  result = client->Get("/echo/echo.tvx", {{"Range", "bytes=0-5"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_FALSE(result->has_header("Content-Range"));
  EXPECT_NE(result->body.find("SCRIPT_NAME=/echo/echo.tvx"), std::string::npos);
}

// Regression: a Range of 2,000 parts of a 200 KB file was answered with
// every part, 53 MB built in memory. Now it is the whole file, once, as 200.
TEST_F(HostTest, RangeOfManyPartsIsAnsweredWithTheWholeFile) {
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "range line " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFile(root_ + "/sub/ranges.txt", big));
  std::string parts = "bytes=";
  for (int i = 0; i < 2000; ++i) parts += (i ? "," : "") + std::string("0-199999");
  auto client = Client();
  auto result = client->Get("/sub/ranges.txt", {{"Range", parts}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_FALSE(result->has_header("Content-Range"));
  EXPECT_TRUE(result->body == big) << result->body.size() << " bytes";
  // One range of the large file is honoured, from the disk.
  result = client->Get("/sub/ranges.txt", {{"Range", "bytes=150000-150009"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 206);
  EXPECT_EQ(result->body, big.substr(150000, 10));
  EXPECT_EQ(result->get_header_value("Content-Range"),
            "bytes 150000-150009/" + std::to_string(big.size()));
  result = client->Get("/sub/ranges.txt", {{"Range", "bytes=999999-"}});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 416);
  EXPECT_EQ(unlink((root_ + "/sub/ranges.txt").c_str()), 0);
}

// Regression: the body of a GET with a Content-Length was left unread and
// answered as the next request; a POST with neither Content-Length nor
// Transfer-Encoding read the next request (its Authorization too) as its
// body. Now the first is read as a body and the second has none.
TEST_F(HostTest, BodiesNeverBecomeRequestsNorRequestsBodies) {
  const std::string smuggled = "GET /admin/corkwarden.tvx HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
    std::string answer = RawExchange(
        server_->port(),
        std::string(method) + " /sub/note.txt HTTP/1.1\r\nHost: x\r\nContent-Length: " +
            std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled +
            "GET /missing.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        false, 10);
    EXPECT_EQ(answer.find(" 401 "), std::string::npos) << method << "\n" << answer;
    EXPECT_NE(answer.find("HTTP/1.1 404 "), std::string::npos) << method << "\n" << answer;
  }
  std::string answer = RawExchange(
      server_->port(),
      "POST /echo/echo.tvx HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /echo/echo.tvx?second HTTP/1.1\r\nHost: x\r\nAuthorization: Basic c2VjcmV0\r\n"
      "Connection: close\r\n\r\n",
      false, 10);
  auto first = ParseResponse(answer);
  ASSERT_TRUE(first) << answer;
  EXPECT_NE(first->body.find("CONTENT_LENGTH=0\n"), std::string::npos) << first->body;
  EXPECT_EQ(first->body.substr(first->body.size() - 5), "BODY=");
  EXPECT_EQ(first->body.find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(answer.find("QUERY_STRING=second\n"), std::string::npos) << answer;
}

// Regression: a POST announcing a body of 999999999999999 bytes and sending
// a few bytes now and then was never refused. Now it is 413 at its head, and
// the connection ends.
TEST_F(HostTest, HugeContentLengthIsRefusedBeforeTheBody) {
  int fd = Connect(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd,
                      "POST /echo/echo.tvx HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                      "Content-Length: 999999999999999\r\n\r\nab"));
  std::string answer;
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {  // trickles for at most 4 s
    struct pollfd poll_fd = {fd, POLLIN, 0};
    if (poll(&poll_fd, 1, 100) > 0) {
      char buffer[4096];
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) closed = true;
      if (got > 0) answer.append(buffer, static_cast<size_t>(got));
    }
    if (!closed) SendAll(fd, "x");
  }
  close(fd);
  EXPECT_EQ(StatusOf(answer), 413) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(closed);
}

// A store call that fails with the store at hand (no such database) is the
// plug-in's business: its page goes out with its own status.
TEST_F(HostTest, StoreFailureThatIsNoOutageKeepsThePluginsStatus) {
  auto client = Client();
  auto result = client->Get("/echo/echo.tvx?store");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "open failed 2");
  EXPECT_FALSE(result->has_header("Retry-After"));
}

TEST_F(HostTest, BrokenPluginsAre500AndNeverSentRaw) {
  for (const char* target : {"/broken/x.tvx", "/broken/noentry.tvx"}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string answer = Get(target);
      EXPECT_EQ(StatusOf(answer), 500) << target;
      EXPECT_EQ(answer.find("this is not a plug-in"), std::string::npos);
      EXPECT_EQ(answer.find("\x7f" "ELF"), std::string::npos);
    }
  }
  std::string errors = ReadFile(errors_);
  EXPECT_NE(errors.find(root_ + "/broken/x.tvx: not a loadable plug-in"), std::string::npos)
      << errors;
  EXPECT_NE(errors.find(root_ + "/broken/noentry.tvx: not a loadable plug-in"),
            std::string::npos);
  EXPECT_NE(errors.find("fnTvx"), std::string::npos);

  // A plug-in under a name that is not .tvx is refused, not sent as bytes.
  std::string answer = Get("/echo-link.html");
  EXPECT_EQ(StatusOf(answer), 403);
  EXPECT_EQ(answer.find("\x7f" "ELF"), std::string::npos);

  // Mended in place: the next request loads it.
  ASSERT_TRUE(CopyFile(ECHO_PLUGIN, root_ + "/broken/x.tvx"));
  EXPECT_EQ(StatusOf(Get("/broken/x.tvx")), 200);
}

TEST_F(HostTest, TraversalIsRefused) {
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/../secret.txt", 400},
      {"/bbs/../../secret.txt", 400},
      {"/%2e%2e/secret.txt", 400},
      {"/%2E%2E%2fsecret.txt", 400},
      {"/bbs/..%2f..%2fsecret.txt", 400},
      {"/out.txt", 403},  // symbolic link out of the root
      {"/index.html%00.tvx", 400},
      {"/echo/echo.tvx%00", 400},
      {"/..%5csecret.txt", 400},
  };
  for (const Case& c : cases) {
    std::string answer = Get(c.target);
    EXPECT_EQ(StatusOf(answer), c.status) << c.target << "\n" << answer;
    EXPECT_EQ(answer.find(kSecret), std::string::npos) << c.target;
  }
}

TEST_F(HostTest, BodyLimits) {
  auto client = Client();
  auto result = client->Post("/echo/echo.tvx", std::string(70000, 'x'),
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 413);
  EXPECT_EQ(result->body.find("BODY="), std::string::npos);

  // A chunked body has no Content-Length to check in advance; it is counted.
  std::string chunked =
      "POST /echo/echo.tvx HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: text/plain\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked += "4e20\r\n" + std::string(20000, 'x') + "\r\n";
  std::string answer = RawExchange(server_->port(), chunked + "0\r\n\r\n", false);
  EXPECT_EQ(StatusOf(answer), 413) << answer.substr(0, 200);
  EXPECT_EQ(answer.find("BODY="), std::string::npos);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  answer = RawExchange(server_->port(),
                       "POST /echo/echo.tvx HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                       "Connection: close\r\n\r\n5\r\nsmall\r\n0\r\n\r\n",
                       false);
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_NE(answer.find("CONTENT_LENGTH=5\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("BODY=small"), std::string::npos);

  // A body shorter than announced, connection left open: the server waits
  // for the body's deadline (2 s here, then 4 KiB/s), then answers 408
  // without the plug-in.
  answer = RawExchange(
      server_->port(),
      "POST /echo/echo.tvx?short-open HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
      "Content-Length: 100\r\n\r\nabc",
      false);
  EXPECT_EQ(StatusOf(answer), 408) << answer;
  EXPECT_EQ(answer.find("BODY="), std::string::npos);

  // The same, half-closed: the body can never be whole, so it is 400 (the
  // client may still read it) and logged; the plug-in never runs.
  answer = RawExchange(server_->port(),
                       "POST /echo/echo.tvx?short-closed HTTP/1.1\r\nHost: x\r\n"
                       "Content-Length: 100\r\n\r\nabc",
                       true);
  EXPECT_EQ(answer.find("BODY="), std::string::npos);
  EXPECT_TRUE(answer.empty() || StatusOf(answer) == 400) << answer;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(ReadFile(log_).find("\"POST /echo/echo.tvx?short-closed HTTP/1.1\" 400"),
            std::string::npos);

  // A compressed body would grow past the limit unseen: refused.
  result = client->Post("/echo/echo.tvx", {{"Content-Encoding", "gzip"}}, "abc", "text/plain");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 415);
}

// Every request whose body could end in two places is refused before the body
// is read, and the connection is closed: what follows is never taken for a
// request of its own (here a GET of the admin page without credentials).
TEST_F(HostTest, AmbiguousBodyFramingIsRefusedAndClosesTheConnection) {
  const std::string smuggled = "GET /admin/corkwarden.tvx HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* headers;
    const char* body;
    int status;
  } cases[] = {
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n", 400},
      {"Content-Length: 0\r\nContent-Length: 5\r\n", "a=b&c", 400},
      {"Content-Length: 3\r\nContent-Length: 3\r\n", "a=b", 400},
      {"Content-Length: -1\r\n", "", 400},
      {"Content-Length: +3\r\n", "a=b", 400},
      {"Content-Length: 0x3\r\n", "a=b", 400},
      {"Content-Length: 3, 3\r\n", "a=b", 400},
      {"Content-Length: 99999999999999999999999\r\n", "", 400},
      {"Content-Length : 3\r\n", "a=b", 400},  // not a header name
      {"Transfer-Encoding: xchunked\r\n", "0\r\n\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 501},
      // Chunk sizes that are not hex digits were once read as 5.
      {"Transfer-Encoding: chunked\r\n", "0x5\r\na=b&c\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", "+5\r\na=b&c\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", " 5\r\na=b&c\r\n0\r\n\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", "5zz\r\na=b&c\r\n0\r\n\r\n", 400},
      {"X-Folded: a\r\n b\r\nContent-Length: 3\r\n", "a=b", 400},  // obs-fold
      {"No colon in this line\r\nContent-Length: 3\r\n", "a=b", 400},
  };
  for (const Case& c : cases) {
    std::string answer = RawExchange(server_->port(),
                                     std::string("POST /echo/echo.tvx HTTP/1.1\r\nHost: x\r\n") +
                                         c.headers + "\r\n" + c.body + smuggled,
                                     false, 10);
    EXPECT_EQ(StatusOf(answer), c.status) << c.headers << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << c.headers;
    EXPECT_EQ(answer.find("BODY="), std::string::npos) << c.headers;
    EXPECT_EQ(answer.find("401"), std::string::npos) << c.headers << answer;
  }
  // Plain framing still works, and so do requests sent back to back.
  std::string answer = RawExchange(
      server_->port(),
      "POST /echo/echo.tvx HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\na=b\r\n0\r\n\r\n"
      "GET /sub/note.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /missing.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      false, 10);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("BODY=a=b"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nnote\nHTTP/1.1 404 "), std::string::npos) << answer;
}

// A request line that the library refuses before routing once left the
// rest of its head in the connection, and the next line ("Host: x", or a
// request line sent as a header) was answered as a request of its own. Now
// the refusal closes the connection.
TEST_F(HostTest, RequestRefusedBeforeRoutingClosesTheConnection) {
  const std::string smuggled = "GET /admin/corkwarden.tvx HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {std::string("GET /sub/note\0.txt HTTP/1.1\r\n", 30) + smuggled, 400},
      {"GET /sub/note.txt HTTP/1.1 extra\r\n" + smuggled, 400},
      {"NOT-HTTP\r\n" + smuggled, 400},
      {"GET /sub/note.txt?" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled,
       414},
  };
  for (const Case& c : cases) {
    std::string answer = RawExchange(server_->port(), c.request, false, 10);
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    size_t responses = 0;
    for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
         at = answer.find("HTTP/1.1 ", at + 1)) {
      responses++;
    }
    EXPECT_EQ(responses, 1u) << answer;
    EXPECT_EQ(answer.find("401"), std::string::npos) << answer;
  }
  // A request read whole still keeps its connection for the next one.
  std::string answer = RawExchange(server_->port(),
                                   "GET /missing.html HTTP/1.1\r\nHost: x\r\n\r\n" + smuggled,
                                   false, 10);
  EXPECT_EQ(StatusOf(answer), 404) << answer;
  EXPECT_NE(answer.find("HTTP/1.1 401 "), std::string::npos) << answer;
}

// The server has 4 threads and a 2 s timeout. Clients that send a header line
// now and then, never ending the head, are cut off after the timeout instead
// of keeping their threads for as long as they keep sending.
TEST_F(HostTest, SlowHeadsCannotHoldEveryThread) {
  std::vector<int> slow;
  for (int i = 0; i < 6; ++i) {
    int fd = Connect(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\n"));
    slow.push_back(fd);
  }
  std::vector<bool> cut(slow.size(), false);
  size_t cut_count = 0;
  // Half a second between lines, for at most 30 s: the clients never stop
  // on their own before the server cuts them.
  for (int round = 0; round < 60 && cut_count < slow.size(); ++round) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (cut[i]) continue;
      std::string line = "X-Slow-" + std::to_string(round) + ": a\r\n";
      if (!SendAll(slow[i], line) || ClosedByPeer(slow[i])) {
        cut[i] = true;
        ++cut_count;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(cut_count, slow.size());
  for (int fd : slow) close(fd);
  EXPECT_EQ(StatusOf(Get("/index.html")), 200);

  // A head that never ends but arrives fast is cut at its size bound.
  std::string endless = "GET /index.html HTTP/1.1\r\nHost: x\r\n";
  while (endless.size() < 200 * 1024) endless += "X-Filler: " + std::string(100, 'f') + "\r\n";
  std::string answer = RawExchange(server_->port(), endless, false, 10);
  EXPECT_EQ(answer.find("welcome"), std::string::npos);
  EXPECT_TRUE(answer.empty() || StatusOf(answer) == 431) << answer.substr(0, 200);
}

// Reads from fd until `done` says the bytes are complete, the server closes
// the connection, or `seconds` pass without a byte.
std::string ReadUntil(int fd, int seconds, const std::function<bool(const std::string&)>& done) {
  std::string got;
  while (!done(got)) {
    struct pollfd poll_fd = {fd, POLLIN, 0};
    if (poll(&poll_fd, 1, seconds * 1000) <= 0) break;
    char buffer[65536];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// The server gathers the small writes of an answer and sends them together.
// What it holds back must still leave before it waits for the client: the
// interim answer to Expect: 100-continue comes before the body is read.
TEST_F(HostTest, InterimContinueLeavesBeforeTheBodyIsRead) {
  int fd = Connect(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd,
                      "POST /echo/echo.tvx HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                      "Content-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: 9\r\nConnection: close\r\n\r\n"));
  std::string interim = ReadUntil(fd, 5, [](const std::string& got) {
    return got.find("\r\n\r\n") != std::string::npos;
  });
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 ", 0), 0u) << interim;
  ASSERT_TRUE(SendAll(fd, "cont=body"));
  std::string answer = ReadUntil(fd, 10, [](const std::string&) { return false; });
  close(fd);
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("BODY=cont=body"), std::string::npos) << answer;
}

// A reader with a small window takes an answer in many pieces, each send
// ending anywhere in the headers or the body; the bytes must arrive whole and
// in order, and the small answer after it (sent back to back on the same
// connection) must follow intact.
TEST_F(HostTest, LargeAnswerReachesASmallWindowReaderWhole) {
  std::string big;
  for (int i = 0; big.size() < 200000; ++i) big += "line " + std::to_string(i) + " of the file\n";
  ASSERT_TRUE(WriteFile(root_ + "/sub/big.txt", big));
  std::string expected_small = ReadFile(root_ + "/style.css");

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small_buffer = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  ASSERT_TRUE(SendAll(fd,
                      "GET /sub/big.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                      "GET /style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // Let the server fill the window and wait for it (less than its 2 s timeout).
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::string answer = ReadUntil(fd, 10, [](const std::string&) { return false; });
  close(fd);

  size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(StatusOf(answer), 200);
  EXPECT_NE(answer.substr(0, head_end).find("Content-Length: " + std::to_string(big.size())),
            std::string::npos);
  std::string body = answer.substr(head_end + 4, big.size());
  EXPECT_TRUE(body == big) << "the body differs from the file (" << body.size() << " of "
                           << big.size() << " bytes)";
  std::string rest = answer.substr(std::min(answer.size(), head_end + 4 + big.size()));
  EXPECT_EQ(StatusOf(rest), 200) << rest.substr(0, 200);
  EXPECT_EQ(rest.substr(rest.find("\r\n\r\n") + 4), expected_small);
  EXPECT_EQ(unlink((root_ + "/sub/big.txt").c_str()), 0);
}

// A plug-in's page of megabytes leaves from the block the plug-in wrote it
// into, in many pieces; every byte arrives in its place, and the answer after
// it on the same connection follows intact.
TEST_F(HostTest, PluginPageOfMegabytesArrivesWhole) {
  auto lines = [](int count) {
    std::string text;
    text.reserve(static_cast<size_t>(count) * 16);
    char line[17];
    for (int i = 0; i < count; ++i) {
      snprintf(line, sizeof line, "%015d\n", i);
      text.append(line, 16);
    }
    return text;
  };
  std::string answer = RawExchange(server_->port(),
                                   "GET /echo/echo.tvx?big=3 HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /echo/echo.tvx?big=1 HTTP/1.1\r\nHost: x\r\n"
                                   "Connection: close\r\n\r\n",
                                   false);
  std::optional<TestResponse> first = ParseResponse(answer);
  ASSERT_TRUE(first.has_value()) << answer.substr(0, 300);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/plain");
  EXPECT_TRUE(first->body == lines(3 * 65536)) << first->body.size() << " bytes";
  size_t second_at = answer.find("HTTP/1.1 ", answer.find("\r\n\r\n") + 4 + first->body.size());
  ASSERT_NE(second_at, std::string::npos);
  std::optional<TestResponse> second = ParseResponse(answer.substr(second_at));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->body == lines(65536)) << second->body.size() << " bytes";
}

TEST_F(HostTest, AdminNeedsCredentialsWhateverThePathLooksLike) {
  const char* variants[] = {
      "/admin/corkwarden.tvx",   "/admin/%63orkwarden.tvx", "//admin/./corkwarden.tvx",
      "/bbs/../admin/corkwarden.tvx", "/admin//corkwarden.tvx",
      "/bbs/admin-link.tvx",  // a link into the protected folder
      "/ADMIN/corkwarden.tvx", "/admin/", "/admin/missing.tvx"};
  for (const char* target : variants) {
    std::string answer = Get(target);
    EXPECT_EQ(StatusOf(answer), 401) << target;
    EXPECT_NE(answer.find("WWW-Authenticate: Basic realm=\"corkwall\""), std::string::npos)
        << target;
  }
  auto client = Client();
  auto result = client->Get("/admin/corkwarden.tvx",
                            {{"Authorization", "Basic b3duZXI6d3Jvbmc="}});  // owner:wrong
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 401);

  for (const char* target : {"/admin/corkwarden.tvx", "/admin/%63orkwarden.tvx",
                             "/bbs/admin-link.tvx"}) {
    result = client->Get(target, kOwner);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200) << target;
    EXPECT_NE(result->get_header_value("Content-Type").find("text/"), std::string::npos);
  }
  // Letter case makes another file on Linux: none there.
  result = client->Get("/ADMIN/corkwarden.tvx", kOwner);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
}

TEST_F(HostTest, AllowListRefusesOtherAddresses) {
  auto client = Client();
  auto result = client->Get("/private/echo.tvx");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 403);
  EXPECT_EQ(result->body.find("SCRIPT_NAME"), std::string::npos);
}

TEST_F(HostTest, AccessLogHasOneCombinedLinePerRequest) {
  auto client = Client();
  auto result = client->Get("/index.html?log-check",
                            {{"User-Agent", "host-test \"agent\""}, {"Referer", "http://r/"}});
  ASSERT_TRUE(result);
  result = client->Get("/admin/corkwarden.tvx?log-check", kOwner);
  ASSERT_TRUE(result);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = ReadFile(log_);
  std::string size = std::to_string(sizeof kIndexPage - 1);
  EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("] \"GET /index.html?log-check HTTP/1.1\" 200 " + size +
                     " \"http://r/\" \"host-test \\x22agent\\x22\"\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("127.0.0.1 - owner ["), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /admin/corkwarden.tvx?log-check HTTP/1.1\" 200 "), std::string::npos);
}

TEST_F(HostTest, BoardPostThenPage) {
  if (kCorkwall.empty()) GTEST_SKIP() << "corkwall.tvx is not part of this build";
  auto client = Client();
  auto result = client->Get("/bbs/board.tvx");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; Charset=Shift_JIS");

  result = client->Post("/bbs/board.tvx",
                        "name=hosttester&email=h%40example.org&subject=HostSubject42"
                        "&body=posted+through+tvxhost&postitem=1",
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 302) << result->body;
  EXPECT_EQ(result->get_header_value("Location"), "/bbs/board.tvx");
  EXPECT_TRUE(result->body.empty());

  result = client->Get("/bbs/board.tvx");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("HostSubject42"), std::string::npos);
  EXPECT_NE(result->body.find("posted through tvxhost"), std::string::npos);

  std::string head = RawExchange(
      server_->port(), "HEAD /bbs/board.tvx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
      false);
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_NE(head.find("Content-Type: text/html; Charset=Shift_JIS"), std::string::npos);
  EXPECT_EQ(head.find("HostSubject42"), std::string::npos);

  if (kCorkwarden.empty()) return;
  result = client->Get("/admin/corkwarden.tvx", kOwner);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_NE(result->body.find("TULVAN_board.tvx"), std::string::npos) << result->body;
}

// ---- Servers of their own ---------------------------------------------------

TEST(HostProcessTest, SigtermFinishesTheRequestInFlightAndClosesTheStore) {
  TempDir dir;
  std::string root = dir.path() + "/root";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/bbs").c_str(), 0755), 0);
  ASSERT_TRUE(CopyFile(ECHO_PLUGIN, root + "/echo.tvx"));
  if (!kCorkwall.empty()) {
    ASSERT_TRUE(CopyFile(kCorkwall, root + "/bbs/board.tvx"));
  }
  std::string store = dir.path() + "/store.db";
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(kBinary,
                           {"--listen", "127.0.0.1:0", "--root", root, "--store", store,
                            "--access-log", dir.path() + "/access.log", "--keep-alive-timeout",
                            "60"},
                           dir.path() + "/errors.log", &error))
      << error;
  if (!kCorkwall.empty()) {
    TestClient client(server.port());
    auto result = client.Post("/bbs/board.tvx",
                              "name=a&email=b&subject=StopSubject&body=c&postitem=1",
                              "application/x-www-form-urlencoded");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 302);
  }
  int port = server.port();
  auto slow = std::async(std::launch::async, [port] {
    return RawExchange(port, "GET /echo.tvx?slow HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                       false);
  });
  // An idle connection, kept alive after its answer: closed at once on
  // SIGTERM, not after its 60 s.
  int idle = Connect(port);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(SendAll(idle, "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string first = ReadUntil(idle, 5, [](const std::string& got) {
    return got.find("\r\n\r\n") != std::string::npos && got.find("</html>") != std::string::npos;
  });
  EXPECT_EQ(StatusOf(first), 404);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stop_start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Stop(SIGTERM), 0) << ReadFile(dir.path() + "/errors.log");
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::seconds(20));
  EXPECT_TRUE(ClosedByPeer(idle));
  close(idle);
  std::string answer = slow.get();
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  EXPECT_NE(answer.find("QUERY_STRING=slow"), std::string::npos);
  EXPECT_NE(ReadFile(dir.path() + "/errors.log").find("stopped"), std::string::npos);
  // The access log is written out before the process ends.
  EXPECT_NE(ReadFile(dir.path() + "/access.log").find("\"GET /echo.tvx?slow HTTP/1.1\" 200 "),
            std::string::npos)
      << ReadFile(dir.path() + "/access.log");
  // New connections are refused once it has stopped.
  EXPECT_EQ(RawExchange(port, "GET / HTTP/1.1\r\n\r\n", false, 2), "");

  if (!kCorkwall.empty()) {
    std::string output;
    ASSERT_EQ(TestServer::RunToEnd("/bin/sh",
                                   {"-c", "sqlite3 '" + store + "' 'PRAGMA integrity_check'"},
                                   &output),
              0)
        << output;
    EXPECT_EQ(output, "ok\n");
    // No journal or log left behind: the store was closed cleanly.
    struct stat info;
    bool wal_left = stat((store + "-wal").c_str(), &info) == 0 && info.st_size > 0;
    EXPECT_FALSE(wal_left);
  }
}

// A store that cannot be reached: every plug-in call that met it answers 503
// with Retry-After and the plug-in's own page, and the error log says why;
// a plug-in that still answered with its redirect keeps it.
TEST(HostProcessTest, UnreachableStoreIs503WithRetryAfterAndThePage) {
  TempDir dir;
  std::string root = dir.path() + "/root";
  for (const char* folder : {"", "/bbs", "/admin"}) {
    ASSERT_EQ(mkdir((root + folder).c_str(), 0755), 0);
  }
  ASSERT_TRUE(CopyFile(ECHO_PLUGIN, root + "/echo.tvx"));
  if (!kCorkwall.empty()) {
    ASSERT_TRUE(CopyFile(kCorkwall, root + "/bbs/board.tvx"));
  }
  if (!kCorkwarden.empty()) {
    ASSERT_TRUE(CopyFile(kCorkwarden, root + "/admin/corkwarden.tvx"));
  }
  // A socket folder with no server in it: every connection is refused.
  std::string store = "postgresql:///corkwall?host=" + dir.path() + "&user=postgres";
  std::string errors = dir.path() + "/errors.log";
  std::string access = dir.path() + "/access.log";
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(kBinary,
                           {"--listen", "127.0.0.1:0", "--root", root, "--store", store,
                            "--access-log", access, "--post-rate", "0"},
                           errors, &error))
      << error;
  TestClient client(server.port());
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* method;
    std::string target;
    const char* page;  // a piece of the plug-in's page
    bool needs;        // whether the plug-in is built
  } cases[] = {
      {"GET", "/echo.tvx?store", "open failed 21", true},
      {"GET", "/bbs/board.tvx", "Other errors.", !kCorkwall.empty()},
      {"POST", "/bbs/board.tvx", "Open database Error", !kCorkwall.empty()},
      {"GET", "/admin/corkwarden.tvx", "CeFindFirstDatabase failed with error (21)",
       !kCorkwarden.empty()},
      {"GET", "/admin/corkwarden.tvx?cmd=enum&name=TULVAN_board.tvx", "CeOpenDatabaseEx failed.",
       !kCorkwarden.empty()},
  };
  for (const Case& c : cases) {
    if (!c.needs) continue;
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto result = std::string(c.method) == "POST"
                      ? client.Post(c.target, "name=a&email=&subject=s&body=b&postitem=x", form)
                      : client.Get(c.target);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 503);
    EXPECT_EQ(result->get_header_value("Retry-After"), "5");
    EXPECT_NE(result->body.find(c.page), std::string::npos) << result->body;
    EXPECT_FALSE(result->get_header_value("Content-Type").empty());
  }
  // The plug-in's redirect stands: it finished its work in spite of the
  // failed call.
  auto redirect = client.Get("/echo.tvx?store-redirect");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  EXPECT_FALSE(redirect->has_header("Retry-After"));
  EXPECT_EQ(server.Stop(SIGTERM), 0);
  std::string log = ReadFile(errors);
  EXPECT_NE(log.find(root + "/echo.tvx: the store was unavailable (unreachable, error 21); "
                            "answered 503"),
            std::string::npos)
      << log;
  EXPECT_NE(ReadFile(access).find("\"GET /echo.tvx?store HTTP/1.1\" 503 "), std::string::npos)
      << ReadFile(access);
}

// Regression: 16 connections that sent nothing held all 8 worker threads,
// and a visitor waited 9.5 s for the board. Connections cost no worker now:
// with two workers and 60 silent or half-sent connections held open, a
// visitor is answered while they all still wait.
TEST(HostProcessTest, IdleAndHalfSentConnectionsHoldNoWorker) {
  TempDir dir;
  ASSERT_TRUE(CopyFile(ECHO_PLUGIN, dir.path() + "/echo.tvx"));
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(kBinary,
                           {"--listen", "127.0.0.1:0", "--root", dir.path(), "--store",
                            dir.path() + "/s.db", "--threads", "2", "--timeout", "30",
                            "--keep-alive-timeout", "30"},
                           dir.path() + "/errors.log", &error))
      << error;
  std::vector<int> held;
  for (int i = 0; i < 60; ++i) {
    int fd = Connect(server.port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_TRUE(SendAll(fd, "GET /echo.tvx HTTP/1.1\r\nHost: x\r\n"));
    }
    held.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  std::string answer = RawExchange(
      server.port(), "GET /echo.tvx HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
      20);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  // Well inside the 30 s the held connections may still wait.
  EXPECT_LT(waited, std::chrono::seconds(10));
  size_t open = 0;
  for (int fd : held) open += ClosedByPeer(fd) ? 0 : 1;
  EXPECT_EQ(open, held.size());
  for (int fd : held) close(fd);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

// Past --max-connections-per-address a new connection is closed at once;
// the ones already open are served as before.
TEST(HostProcessTest, ConnectionsPastTheLimitAreClosedAtOnce) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path() + "/index.html", "limit"));
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(kBinary,
                           {"--listen", "127.0.0.1:0", "--root", dir.path(), "--store",
                            dir.path() + "/s.db", "--max-connections-per-address", "3"},
                           dir.path() + "/errors.log", &error))
      << error;
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect(server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string refused = RawExchange(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, 5);
  EXPECT_EQ(refused, "");
  ASSERT_TRUE(SendAll(held[0], "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string answer = ReadUntil(held[0], 5, [](const std::string&) { return false; });
  EXPECT_EQ(StatusOf(answer), 200) << answer;
  for (int fd : held) close(fd);
  // Closed ones no longer count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(StatusOf(RawExchange(server.port(),
                                 "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
                                 5)),
            200);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

TEST(HostProcessTest, SigintStopsToo) {
  TempDir dir;
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(kBinary,
                           {"--listen", "127.0.0.1:0", "--root", dir.path(), "--store",
                            dir.path() + "/s.db"},
                           dir.path() + "/errors.log", &error))
      << error;
  EXPECT_EQ(server.Stop(SIGINT), 0) << ReadFile(dir.path() + "/errors.log");
}

// Regression: a stop posted to keep-alive connections could drop the last
// reference to one that had meanwhile ended on another loop thread, while the
// list of connections was still locked; its destructor then waited for that
// lock for ever, and the server never stopped. Each round stops a server
// with many connections idle after an answer, some of them ending.
TEST(HostProcessTest, StopWithManyKeepAliveConnectionsEnds) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.path() + "/index.html", "keep"));
  for (int round = 0; round < 20; ++round) {
    TestServer server;
    std::string error;
    ASSERT_TRUE(server.Start(kBinary,
                             {"--listen", "127.0.0.1:0", "--root", dir.path(), "--store",
                              dir.path() + "/s.db", "--max-connections-per-address", "500"},
                             dir.path() + "/errors.log", &error))
        << error;
    std::vector<int> held;
    for (int i = 0; i < 150; ++i) {
      int fd = Connect(server.port());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
      held.push_back(fd);
    }
    for (int fd : held) {
      std::string answer = ReadUntil(
          fd, 10, [](const std::string& text) { return ParseResponse(text).has_value(); });
      ASSERT_EQ(StatusOf(answer), 200) << answer;
    }
    // Half of them end from the client's side just as the stop comes, so
    // that connections end while the stop goes through the list.
    for (size_t i = 0; i < held.size(); i += 2) close(held[i]);
    ASSERT_EQ(server.Stop(SIGTERM), 0) << "round " << round << "\n"
                                       << ReadFile(dir.path() + "/errors.log");
    for (size_t i = 1; i < held.size(); i += 2) close(held[i]);
  }
}

TEST(HostProcessTest, PortInUseIsExit1) {
  TempDir dir;
  TestServer first;
  std::string error;
  ASSERT_TRUE(first.Start(kBinary,
                          {"--listen", "127.0.0.1:0", "--root", dir.path(), "--store",
                           dir.path() + "/s.db"},
                          dir.path() + "/errors.log", &error))
      << error;
  std::string output;
  EXPECT_EQ(TestServer::RunToEnd(kBinary,
                                 {"--listen", "127.0.0.1:" + std::to_string(first.port()),
                                  "--root", dir.path(), "--store", dir.path() + "/s.db"},
                                 &output),
            1);
  EXPECT_NE(output.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("in use"), std::string::npos) << output;
  EXPECT_EQ(first.Stop(SIGTERM), 0);
}

TEST(HostProcessTest, BadOptionsAreExit2AndHelpIsExit0) {
  TempDir dir;
  std::string output;
  EXPECT_EQ(TestServer::RunToEnd(kBinary, {"--help"}, &output), 0);
  EXPECT_NE(output.find("--listen ADDR:PORT"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--threads", "0"}, "--threads"},
      {{"--root", dir.path() + "/none"}, "is not a folder"},
      {{"--root", dir.path(), "--auth", "/admin=" + dir.path() + "/none"}, "htpasswd"},
      {{"--root", dir.path(), "--allow", "/admin=somewhere"}, "not an IP address"},
      {{"--root", dir.path(), "--store", dir.path() + "/none/s.db"}, "does not exist"},
      {{"--root", dir.path(), "--access-log", dir.path() + "/none/a.log"}, "access log"},
      {{"--tls-cert", "c.pem"}, "go together"},
      {{"--root", dir.path(), "--tls-cert", dir.path() + "/c.pem", "--tls-key",
        dir.path() + "/k.pem"},
       "TLS"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TestServer::RunToEnd(kBinary, c.args, &output), 2) << c.args[0];
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

// One GET over HTTPS by curl (the certificate is the test's own).
std::optional<TestResponse> HttpsGet(int port, const std::string& target) {
  std::string output;
  int status = TestServer::RunToEnd(
      "/bin/sh",
      {"-c", "curl -s -k -i --max-time 10 'https://127.0.0.1:" + std::to_string(port) + target +
                 "'"},
      &output);
  if (status != 0) return std::nullopt;
  return ParseResponse(output);
}

TEST(HostProcessTest, ServesHttps) {
  TempDir dir;
  std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  std::string output;
  int made = TestServer::RunToEnd(
      "/bin/sh",
      {"-c", "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                 key + "' -out '" + cert + "'"},
      &output);
  if (made != 0) GTEST_SKIP() << "no openssl to make a certificate: " << output;
  ASSERT_TRUE(WriteFile(dir.path() + "/index.html", "over tls"));
  TestServer server;
  std::string error;
  ASSERT_TRUE(server.Start(kBinary,
                           {"--listen", "127.0.0.1:0", "--root", dir.path(), "--store",
                            dir.path() + "/s.db", "--tls-cert", cert, "--tls-key", key},
                           dir.path() + "/errors.log", &error))
      << error;
  auto result = HttpsGet(server.port(), "/index.html");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "over tls");
  // The key is never served, even from inside the root.
  result = HttpsGet(server.port(), "/key.pem");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 404);
  EXPECT_EQ(server.Stop(SIGTERM), 0);
}

}  // namespace
