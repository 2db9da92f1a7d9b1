// The desktop window's server on loopback, through a real HTTP client, with
// runs against the verifying stand-in service, a stand-in docker and a real
// loopback target behind the "published port".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/config/config.h"
#include "internal/desk/connection.h"
#include "internal/desk/launch.h"
#include "internal/desk/page.h"
#include "internal/desk/server.h"
#include "internal/localrun/run.h"
#include "internal/service/server.h"
#include "internal/testutil/eventually.h"
#include "internal/testutil/files.h"
#include "internal/testutil/service_runs.h"
#include "internal/testutil/target_server.h"
#include "internal/testutil/temp_dir.h"
#include "internal/testutil/zip_writer.h"

namespace kestrova::desk {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TargetServer;
using testutil::TempDir;

constexpr const char* kToken = "desk-token";
constexpr const char* kDefault = "https://kestrova.example/certify";
constexpr uint64_t kLimit = 209'715'200;
const fs::path kLocalrun = KESTROVA_LOCALRUN_DIR;
const std::string kBoundary = "kestrova-test-boundary";
const std::string kNoKey = "Open the address that Kestrova printed.\n";
const std::string kStopped = "The test was stopped. The container and the local copy were removed.";
const std::string kSampleVerdict = "That held for 5 people in a container on this computer.";

// A connection of our own to the server on loopback, for what a client
// library would not send or would not wait for.
class Raw {
 public:
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool send(std::string_view text) {
    while (connected_ && !text.empty()) {
      const ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return connected_;
  }

  // Everything until the server closes the connection, or what came before
  // the deadline.
  std::string readToEnd(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::string out;
    (void)closedWithin(limit, &out);
    return out;
  }

  // Whether the server closes the connection within `limit`; what it sent
  // before goes to `got`.
  bool closedWithin(std::chrono::milliseconds limit, std::string* got = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[1 << 16];
    while (connected_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) break;
      if (p.revents == 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got) got->append(buf, static_cast<size_t>(n));
    }
    return false;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Connections that trickle in a request head without the key, one byte
// each every `period`, as many as `count`, each opened again as soon as the
// window closes it, on a thread of their own.
class SlowStrangers {
 public:
  SlowStrangers(int port, int count, std::chrono::milliseconds period)
      : port_(port), period_(period), fds_(static_cast<size_t>(count), -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowStrangers() {
    quit_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  SlowStrangers(const SlowStrangers&) = delete;
  SlowStrangers& operator=(const SlowStrangers&) = delete;

  // Connections opened so far, the first of each included.
  int Opened() const { return opened_; }

 private:
  int open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string line = "GET / HTTP/1.1\r\nX-Slow: ";
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      ++opened_;
      return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Whether the window has closed `fd`.
  static bool closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
  void run() {
    while (!quit_) {
      const auto next = std::chrono::steady_clock::now() + period_;
      for (int& fd : fds_) {
        if (quit_) return;
        if (fd >= 0 && (closed(fd) || ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)) {
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) fd = open();
      }
      std::this_thread::sleep_until(next);
    }
  }

  const int port_;
  const std::chrono::milliseconds period_;
  std::vector<int> fds_;
  std::atomic<bool> quit_{false};
  std::atomic<int> opened_{0};
  std::thread thread_;
};

// How many times `what` occurs in `text`.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Whether `done` becomes true within a generous deadline.
bool eventually(const std::function<bool()>& done) {
  return testutil::Eventually(done, std::chrono::seconds(120));
}

struct Part {
  std::string name;
  std::string content;
  std::optional<std::string> filename;  // a file part when set
};

std::string partHeader(const Part& p) {
  std::string h = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
  if (p.filename) h += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/zip";
  return h + "\r\n\r\n";
}

// A multipart body of `parts`, then a zip part of `zipSize` zero bytes when
// given, then the parts `after`, sent from a stream so that no side holds it
// whole.
struct Form {
  std::vector<Part> parts;
  std::optional<uint64_t> zipSize;
  std::vector<Part> after;

  std::string head() const {
    std::string s;
    for (const Part& p : parts) s += partHeader(p) + p.content + "\r\n";
    if (zipSize) s += partHeader(Part{"zip", "", "app.zip"});
    return s;
  }
  std::string tail() const {
    std::string s = zipSize ? "\r\n" : "";
    for (const Part& p : after) s += partHeader(p) + p.content + "\r\n";
    return s + "--" + kBoundary + "--\r\n";
  }
};

std::string contentType() { return "multipart/form-data; boundary=" + kBoundary; }

// One real window, with the stand-in service and the recording docker
// beside it, under settings and a temporary directory of its own.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    fs::create_directories(bin_);
    fs::copy_file(kLocalrun / "testdata" / "docker", bin_ / "docker");
    ASSERT_TRUE(service_.Start());
    ASSERT_TRUE(server_.Start());
    client_.emplace("127.0.0.1", server_.Port());
    client_->set_read_timeout(60, 0);
    client_->set_write_timeout(60, 0);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.Port()); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  // `path` with the window's key in its query.
  std::string keyed(const std::string& path) const {
    return path + (path.find('?') == std::string::npos ? "?" : "&") + "key=" + server_.Key();
  }

  httplib::Result get(const std::string& path, const httplib::Headers& h = {}) {
    return client_->Get(keyed(path), h);
  }
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& type = "application/json",
                       const httplib::Headers& h = {}) {
    return client_->Post(keyed(path), h, body, type);
  }
  // `target` is sent as it is; `pause` is waited out between the form's
  // parts before the zip and the rest.
  httplib::Result postForm(const Form& form, const httplib::Headers& h = {},
                           std::optional<std::string> target = std::nullopt,
                           std::chrono::milliseconds pause = {}) {
    const std::string head = form.head(), tail = form.tail();
    const uint64_t zip = form.zipSize.value_or(0);
    const uint64_t length = head.size() + zip + tail.size();
    static const std::string zeros(1 << 16, '\0');
    bool paused = false;
    return client_->Post(
        target.value_or(keyed("/api/run")), h, length,
        [&](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
          if (!paused) {
            paused = true;
            std::this_thread::sleep_for(pause);
          }
          offset -= head.size();
          if (offset < zip)
            return sink.write(zeros.data(), std::min<uint64_t>(zeros.size(), zip - offset));
          offset -= zip;
          return sink.write(tail.data() + offset, tail.size() - offset);
        },
        contentType());
  }

  SortedJson state() {
    auto res = get("/api/state");
    if (!res || res->status != 200) return SortedJson::object();
    return SortedJson::parse(res->body, nullptr, false);
  }
  bool idle() {
    SortedJson s = state();
    return s.contains("job") && s["job"]["running"] == false;
  }
  std::vector<std::string> uploads() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_))
      if (e.path().filename().string().starts_with("kestrova-upload-")) out.push_back(e.path());
    return out;
  }

  // A small zip with one page in it.
  std::string sampleZip() const {
    const fs::path path = dir_.Path() / "app.zip";
    testutil::WriteZip(path, {{"index.html", "<p>hi</p>\n"}});
    return testutil::ReadFile(path);
  }

  std::vector<Part> credentials() const {
    return {{"api", service_.Origin() + "/"}, {"token", std::string(" ") + kToken + " "}};
  }

  // A sample test of the small zip, as the page sends it.
  std::vector<Part> sampleTest() const {
    std::vector<Part> parts = credentials();
    parts.push_back({"app", "Stoppable"});
    parts.push_back({"tier", "sample"});
    parts.push_back({"zip", sampleZip(), "app.zip"});
    return parts;
  }

  httplib::Result stopTest(const httplib::Headers& h = {}) { return post("/api/stop", "", "text/plain", h); }

  // Whether the current test's last line so far is `line`.
  bool lastLineIs(const std::string& line) {
    SortedJson s = state();
    return s.contains("job") && s["job"]["lines"].is_array() && s["job"]["lines"].back() == line;
  }

  // Everything in the window's temporary directory: work directories and
  // upload copies.
  std::vector<std::string> leftFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }

  std::vector<std::string> dockerCalls() const {
    std::vector<std::string> out;
    if (!fs::exists(dir_.Path() / "calls")) return out;
    std::istringstream in(testutil::ReadFile(dir_.Path() / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string removal() const { return "rm\t-f\tkestrova-local-" + std::to_string(::getpid()); }

  TempDir dir_;
  const fs::path tmp_ = dir_.Path() / "tmp", bin_ = dir_.Path() / "bin";
  ScopedEnv home_{"HOME", (dir_.Path() / "home").string()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (dir_.Path() / "config").string()};
  // No desktop keyring: the saved token stays in the folder these tests own.
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.Path().string()};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  ScopedEnv path_{"PATH", bin_.string() + ":/usr/bin:/bin"};
  ScopedEnv calls_{"FAKE_DOCKER_CALLS", (dir_.Path() / "calls").string()};
  service::Service service_{service::Options{.token = kToken}};
  Server server_{Options{.defaultAPI = kDefault}};
  std::optional<httplib::Client> client_;
};

// Each suite is named after what its tests drive through the window.
using Route = Window;
using State = Window;
using Login = Window;
using RunRequest = Window;
using Guard = Window;
using WriteLaunchFile = Window;
using Serve = Window;
using Stop = Window;

TEST_F(Route, PathsMatchExactly) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;  // empty: the page
  };
  const Case cases[] = {
      {"GET", "/", 200, ""},
      {"POST", "/", 200, ""},
      {"DELETE", "/", 200, ""},
      {"GET", "/index.html", 404, "404 page not found\n"},
      {"GET", "/api/state/", 404, "404 page not found\n"},
      {"POST", "/api/run/", 404, "404 page not found\n"},
      {"GET", "/api", 404, "404 page not found\n"},
      {"GET", "/api/run", 405, "POST\n"},
      {"GET", "/api/login", 405, "POST\n"},
      {"PUT", "/api/login", 405, "POST\n"},
      {"DELETE", "/api/run", 405, "POST\n"},
      {"GET", "/api/stop", 405, "POST\n"},
      {"PUT", "/api/stop", 405, "POST\n"},
      {"POST", "/api/stop/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Result res = c.method == "GET"    ? get(c.path)
                          : c.method == "POST" ? post(c.path, "")
                          : c.method == "PUT"  ? client_->Put(keyed(c.path), "", "text/plain")
                                               : client_->Delete(keyed(c.path));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.body.empty()) {
      EXPECT_EQ(res->body, Page());
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    } else {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
  // A query part leaves the path as it is.
  auto res = get("/api/state?now=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(State, ReportsTheSavedOriginOrTheDefault) {
  const std::string job = R"("job":{"done":"","error":"","lines":null,"running":false,"step":null,"stopped":false})";
  auto res = get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body, R"({"api":")" + std::string(kDefault) + R"(",)" + job + R"(,"token":false})" + "\n");

  struct Case {
    config::Saved saved;
    std::string body;
  };
  const Case cases[] = {
      {{"   ", ""}, R"({"api":")" + std::string(kDefault) + R"(",)" + job + R"(,"token":false})"},
      // Trimmed when read, as every text from the user.
      {{" https://a.test ", "t"}, R"({"api":"https://a.test",)" + job + R"(,"token":true})"},
      {{"https://a.test/<b>&c", ""},
       R"({"api":"https://a.test/\u003cb\u003e\u0026c",)" + job + R"(,"token":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(config::Save(c.saved));
    res = get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.body + "\n");
  }
}

TEST_F(Login, MergesWithTheSavedSettings) {
  ASSERT_TRUE(config::Save({"https://old.test", "old-token"}));
  struct Case {
    std::string body;
    config::Saved want;
  };
  const Case cases[] = {
      {R"({"api":"  https://new.test//  ","token":"  new token  "})", {"https://new.test", "new token"}},
      {R"({"api":"   ","token":""})", {"https://new.test", "new token"}},
      {R"({"API":"https://case.test/","other":1})", {"https://case.test", "new token"}},
      {R"({"Token":" t2 ","api":null})", {"https://case.test", "t2"}},
      {R"({})", {"https://case.test", "t2"}},
      // One value is read; what follows it is not looked at.
      {R"({"api":"https://first.test"} and then some)", {"https://first.test", "t2"}},
      {R"({"token":"t3"}{"token":"t4"})", {"https://first.test", "t3"}},
      {R"( {"api":"https://case.test"}])", {"https://case.test", "t3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = post("/api/login", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
    const config::Saved got = config::Load();
    EXPECT_EQ(got.API, c.want.API);
    EXPECT_EQ(got.Token, c.want.Token);
  }
  for (const std::string body : {"", "not json", R"({"api":5})", R"(["api"])", "null",
                                 R"({"token":{"a":1}})"}) {
    SCOPED_TRACE(body);
    auto res = post("/api/login", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "The form could not be read.\n");
    EXPECT_EQ(config::Load().API, "https://case.test");
  }
}

TEST_F(Login, ThatCannotSaveSaysWhy) {
  // The settings folder's place is taken by a file.
  fs::create_directories(dir_.Path() / "config");
  std::ofstream(dir_.Path() / "config" / "kestrova") << "x";
  auto res = post("/api/login", R"({"api":"https://a.test","token":"t"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("kestrova"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.back(), '\n');
}

TEST_F(RunRequest, FormThatIsNotMultipartFailsTheJob) {
  // A test with neither a zip nor a git address starts and is refused by the run.
  std::vector<Part> parts = credentials();
  parts.push_back({"app", "My App"});
  auto res = postForm(Form{parts});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return idle(); }));
  SortedJson s = state();
  EXPECT_EQ(s["job"]["error"],
            "add a zip, a git address, or the address of an app that is already running");
  EXPECT_EQ(s["token"], true);

  for (const auto& [body, type] : {std::pair<std::string, std::string>{"app=x", "application/x-www-form-urlencoded"},
                                   {"--x\r\nbroken", "multipart/form-data; boundary=x"},
                                   {"anything", "multipart/form-data"}}) {
    SCOPED_TRACE(type);
    res = post("/api/run", body, type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "The form could not be read.\n");
    s = state();
    EXPECT_EQ(s["job"], SortedJson::parse(R"({"done":"","error":"The form could not be read.","lines":null,"running":false,"step":null,"stopped":false})"));
  }
}

TEST_F(RunRequest, ZipOfExactlyTheLimitIsTakenOneByteMoreIsNot) {
  std::vector<Part> parts = credentials();
  parts.push_back({"app", "My App"});
  parts.push_back({"tier", "sample"});
  auto res = postForm(Form{parts, kLimit});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  // Zeros are no zip: the test fails reading it, and its copy goes.
  ASSERT_TRUE(eventually([&] { return idle(); }));
  SortedJson s = state();
  EXPECT_NE(s["job"]["error"], "");
  EXPECT_EQ(s["job"]["done"], "");
  ASSERT_TRUE(eventually([&] { return uploads().empty(); }));

  parts[0].content = "  https://limit.test//";
  parts[1].content = "limit-token";
  res = postForm(Form{parts, kLimit + 1});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "The zip has to be under 200 MB.\n");
  EXPECT_EQ(state()["job"], SortedJson::parse(R"({"done":"","error":"The zip has to be under 200 MB.","lines":null,"running":false,"step":null,"stopped":false})"));
  const config::Saved saved = config::Load();
  EXPECT_EQ(saved.API, "https://limit.test");
  EXPECT_EQ(saved.Token, "limit-token");
  EXPECT_EQ(uploads(), std::vector<std::string>{});
}

TEST_F(RunRequest, SecondTestWaitsForTheFirstWhosePollsGoOn) {
  // The target holds its first request until the test lets it go.
  std::atomic<bool> release{false};
  TargetServer app([&](int64_t) {
    for (int i = 0; i < 3000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return testutil::Behaviour{};
  });
  ScopedEnv port("FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(app.Port()) + "\n");

  std::vector<Part> parts = credentials();
  parts.push_back({"app", "  My App  "});
  parts.push_back({"tier", " full"});  // not exactly "full": a sample
  parts.push_back({"zip", sampleZip(), "app.zip"});
  auto res = postForm(Form{parts});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  auto lines = [&] {
    SortedJson s = state();
    return s.contains("job") && s["job"]["lines"].is_array() ? s["job"]["lines"].size() : 0u;
  };
  ASSERT_TRUE(eventually([&] {
    SortedJson s = state();
    return s["job"]["lines"].is_array() && s["job"]["lines"].back() == "Sending 5 people.";
  }));
  const size_t before = lines();
  ASSERT_EQ(uploads().size(), 1u);

  res = postForm(Form{parts});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "A test is already running.\n");
  SortedJson s = state();
  EXPECT_EQ(s["job"]["running"], true);
  EXPECT_EQ(lines(), before);

  // Polls from several clients at once while the test goes on.
  std::atomic<int> good{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t)
    pollers.emplace_back([&] {
      httplib::Client c("127.0.0.1", server_.Port());
      for (int i = 0; i < 25; ++i) {
        auto r = c.Get(keyed("/api/state"));
        if (r && r->status == 200 && SortedJson::accept(r->body)) ++good;
        if (i == 5) release = true;
      }
    });
  for (std::thread& t : pollers) t.join();
  EXPECT_EQ(good, 100);

  ASSERT_TRUE(eventually([&] { return idle(); }));
  s = state();
  EXPECT_EQ(s["job"]["error"], "");
  EXPECT_EQ(s["job"]["done"], "That held for 5 people in a container on this computer.");
  EXPECT_GT(s["job"]["lines"].size(), before);
  EXPECT_EQ(s["job"]["lines"].back(),
            "The result is on your Kestrova account. The container and the local copy were removed.");
  EXPECT_TRUE(eventually([&] { return uploads().empty(); }));

  const service::Reply runs = service_.Handle({.method = "GET", .path = "/certify/api/runs"});
  SortedJson run = SortedJson::parse(runs.body, nullptr, false)["runs"][0];
  EXPECT_EQ(run["verified"], true) << run;
  EXPECT_EQ(run["tier"], "sample") << run;
}

TEST_F(Guard, CrossSiteRequestsAndForeignHostsChangeNothing) {
  ASSERT_TRUE(config::Save({"https://saved.test", "saved-token"}));
  const std::string port = std::to_string(server_.Port());
  const std::string login = R"({"api":"https://evil.test","token":"evil"})";
  struct Case {
    std::string name, path;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"cross-site origin", "/api/login", {{"Origin", "https://evil.test"}}},
      {"another port's origin", "/api/login", {{"Origin", "http://127.0.0.1:1"}}},
      {"null origin", "/api/login", {{"Origin", "null"}}},
      {"cross-site fetch", "/api/login", {{"Sec-Fetch-Site", "cross-site"}}},
      {"same-site fetch", "/api/login", {{"Sec-Fetch-Site", "same-site"}}},
      {"foreign host", "/api/login", {{"Host", "rebound.test:" + port}}},
      {"cross-site run", "/api/run", {{"Origin", "https://evil.test"}}},
      {"null origin run", "/api/run", {{"Origin", "null"}}},
      {"cross-site fetch run", "/api/run", {{"Sec-Fetch-Site", "cross-site"}}},
      {"foreign host run", "/api/run", {{"Host", "rebound.test:" + port}}},
      {"cross-site stop", "/api/stop", {{"Origin", "https://evil.test"}}},
      {"cross-site fetch stop", "/api/stop", {{"Sec-Fetch-Site", "cross-site"}}},
      {"foreign host stop", "/api/stop", {{"Host", "rebound.test:" + port}}},
  };
  std::vector<Part> parts = {{"api", "https://evil.test"}, {"token", "evil"}, {"app", "x"},
                             {"zip", sampleZip(), "app.zip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.path == "/api/run" ? postForm(Form{parts}, c.headers)
                                    : post(c.path, login, "application/json", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    const config::Saved saved = config::Load();
    EXPECT_EQ(saved.API, "https://saved.test");
    EXPECT_EQ(saved.Token, "saved-token");
    EXPECT_EQ(state()["job"], SortedJson::parse(R"({"done":"","error":"","lines":null,"running":false,"step":null,"stopped":false})"));
    EXPECT_EQ(uploads(), std::vector<std::string>{});
  }
  // Reading through a rebound name is refused too.
  auto res = get("/api/state", {{"Host", "rebound.test:" + port}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  // The page's own requests pass, under either of its names.
  const Case own[] = {
      {"own origin", "/api/login", {{"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}}},
      {"localhost", "/api/login",
       {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}},
      {"typed by the user", "/api/login", {{"Sec-Fetch-Site", "none"}}},
  };
  for (const Case& c : own) {
    SCOPED_TRACE(c.name);
    res = post(c.path, R"({"api":"https://mine.test"})", "application/json", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(config::Load().API, "https://mine.test");
  }
}

TEST_F(Guard, EveryRouteWantsTheKeyOfThePrintedAddress) {
  std::smatch m;
  const std::string address = server_.Address();
  ASSERT_TRUE(std::regex_match(address, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]{64}))")))
      << address;
  EXPECT_EQ(m[1], std::to_string(server_.Port()));
  EXPECT_EQ(m[2], server_.Key());
  Server other{Options{}};
  ASSERT_TRUE(other.Start());
  EXPECT_NE(other.Key(), server_.Key());
  other.Stop();

  ASSERT_TRUE(config::Save({"https://saved.test", "saved-token"}));
  const std::string key = server_.Key();
  std::string flipped = key;
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  const std::string queries[] = {"",
                                 "?key=",
                                 "?key=" + flipped,
                                 "?key=" + key.substr(0, key.size() - 1),
                                 "?key=" + key + "0",
                                 "?KEY=" + key,
                                 "?other=" + key,
                                 "?key=" + key + "&key=" + flipped,
                                 "?key=%20" + key};
  const std::vector<Part> parts = {{"api", "https://evil.test"}, {"token", "evil"}, {"app", "x"},
                                   {"zip", sampleZip(), "app.zip"}};
  for (const std::string path : {"/", "/api/state", "/api/login", "/api/run", "/api/stop", "/index.html"}) {
    for (const std::string& query : queries) {
      for (const bool write : {false, true}) {
        SCOPED_TRACE((write ? "POST " : "GET ") + path + query);
        httplib::Result res =
            !write                  ? client_->Get(path + query)
            : path == "/api/run"    ? postForm(Form{parts}, {}, path + query)
                                    : client_->Post(path + query, R"({"api":"https://evil.test","token":"evil"})",
                                                    "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(res->body, kNoKey);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
  const config::Saved saved = config::Load();
  EXPECT_EQ(saved.API, "https://saved.test");
  EXPECT_EQ(saved.Token, "saved-token");
  EXPECT_EQ(state()["job"], SortedJson::parse(R"({"done":"","error":"","lines":null,"running":false,"step":null,"stopped":false})"));
  EXPECT_EQ(uploads(), std::vector<std::string>{});

  // The key may stand anywhere in the query.
  auto res = client_->Get("/?now=1&key=" + key);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, Page());
}

TEST_F(WriteLaunchFile, SendsTheBrowserOnAndOnlyItsOwnerCanReadIt) {
  const std::string address = server_.Address();
  auto launch = writeLaunchFile(address);
  ASSERT_TRUE(launch) << launch.error().Text();
  EXPECT_EQ(launch->parent_path(), tmp_);
  const std::string name = launch->filename().string();
  EXPECT_TRUE(name.starts_with("kestrova-open-") && name.ends_with(".html")) << name;
  EXPECT_EQ(name.find(server_.Key()), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(launch->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testutil::ReadFile(*launch);
  EXPECT_NE(text.find(R"(<meta http-equiv="refresh" content="0; url=)" + address + R"(">)"), std::string::npos)
      << text;
  // A second window's file is a file of its own.
  auto second = writeLaunchFile(address);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *launch);
  fs::remove(*launch);
  fs::remove(*second);
}

// The names of the parts are kept with their values, so they count toward
// the values' 32 MiB: here names of 8,000 bytes with empty values pass it.
TEST_F(RunRequest, PartNamesCountTowardTheBoundOnValues) {
  std::vector<Part> parts = credentials();
  for (int i = 0; i < 4300; ++i) {
    std::string name = std::to_string(i);
    name.resize(8000, 'n');
    parts.push_back({name, ""});
  }
  auto res = postForm(Form{parts});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400) << res->body.substr(0, 200);
  EXPECT_EQ(res->body, "The form could not be read.\n");
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(state()["job"]["error"], "The form could not be read.");
}

TEST_F(RunRequest, UploadThatPausesForSecondsStillGoesThrough) {
  std::vector<Part> parts = credentials();
  parts.push_back({"app", "Paused"});
  // Longer than the library's own read timeout of 5 s.
  auto res = postForm(Form{parts}, {}, std::nullopt, std::chrono::seconds(7));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(config::Load().Token, kToken);
}

TEST_F(Serve, IdleAndStalledConnectionsLeaveRoomForThePage) {
  // Connections that send nothing (as a browser opens ahead) and ones that
  // stop in the middle of a request, more than the library's 8 workers.
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<Raw>(server_.Port()));
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->send("GET " + keyed("/api/state") + " HTTP/1.1\r\nHost: " + host() + "\r\n"));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all taken up by the server
  // Served four at a time, with the library's 5 s waits, the state would
  // come after 20 s.
  httplib::Client c("127.0.0.1", server_.Port());
  c.set_read_timeout(8, 0);
  auto res = c.Get(keyed("/api/state"));
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

// Heads past their bounds: the connection is closed with nothing sent.
// Heads at the bounds are served. Without the key, a body that the library
// would read before any route is not waited for.
TEST_F(Serve, RequestHeadsPastTheirBoundsAreCutOffWithNothingSent) {
  const std::string start =
      "GET " + keyed("/api/state") + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n";
  auto headers = [](int n, size_t size) {
    std::string h;
    for (int i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return h;
  };
  struct Case {
    std::string name, head;
    std::string answer;  // how the reply begins; empty: no reply at all
  };
  const std::string ok = "HTTP/1.1 200 ";
  const Case cases[] = {
      {"100 headers", start + headers(98, 1) + "\r\n", ok},
      {"101 headers", start + headers(99, 1) + "\r\n", ""},
      {"under 64 KiB", start + headers(8, 7900) + "\r\n", ok},
      {"over 64 KiB in lines the library takes", start + headers(9, 7900) + "\r\n", ""},
      {"a header line without end", start + std::string(100 << 10, 'v'), ""},
      {"a request line without end", "GET /" + std::string(100 << 10, 'a'), ""},
      {"line feeds alone", start + std::string(200, '\n'), ""},
      {"no key, without end", "GET / HTTP/1.1\r\n" + std::string(100 << 10, 'v'), ""},
      {"no key, a body still to come", "GET / HTTP/1.1\r\nContent-Length: 1000\r\n\r\nsome", "HTTP/1.1 403 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(server_.Port());
    ASSERT_TRUE(raw.send(c.head));
    std::string got;
    EXPECT_TRUE(raw.closedWithin(std::chrono::seconds(10), &got));
    if (c.answer.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 200);
    }
  }

  // A head that trickles in is cut off a few seconds after its first byte.
  Raw slow(server_.Port());
  const std::string trickle = start + headers(200, 1);
  const auto begun = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - begun; };
  bool closed = false;
  std::string got;
  for (size_t i = 0; !closed && i < trickle.size() && elapsed() < std::chrono::seconds(15); ++i) {
    closed = !slow.send(trickle.substr(i, 1)) || slow.closedWithin(std::chrono::milliseconds(250), &got);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_GE(elapsed(), std::chrono::seconds(4));
  EXPECT_LT(elapsed(), std::chrono::seconds(8));
}

// The page while 200 connections without the key trickle in their heads,
// idle and during a test: on connections of its own, as after a pause, and
// on a kept one, as while it polls.
TEST_F(Serve, PageIsAnsweredAtOnceWhileSlowStrangersHoldOn) {
  auto timed = [](httplib::Client& c, const std::string& path) {
    const auto begun = std::chrono::steady_clock::now();
    auto res = c.Get(path);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    EXPECT_TRUE(res && res->status == 200) << (res ? std::to_string(res->status) : httplib::to_string(res.error()));
    EXPECT_LT(ms, std::chrono::seconds(2));
    return ms.count();
  };
  auto pageRequests = [&](const std::string& when) {
    std::string times;
    for (int i = 0; i < 3; ++i) {
      httplib::Client fresh("127.0.0.1", server_.Port());
      fresh.set_read_timeout(10, 0);
      times += std::to_string(timed(fresh, keyed("/api/state"))) + " ";
    }
    httplib::Client kept("127.0.0.1", server_.Port());
    kept.set_keep_alive(true);
    kept.set_read_timeout(10, 0);
    times += "| kept:";
    for (int i = 0; i < 3; ++i) times += " " + std::to_string(timed(kept, keyed("/api/state")));
    std::cout << "page's requests " << when << ", ms, new connections: " << times << "\n";
  };

  SlowStrangers strangers(server_.Port(), 200, std::chrono::milliseconds(500));
  ASSERT_TRUE(eventually([&] { return strangers.Opened() >= 200; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  pageRequests("idle");

  ScopedEnv hang("FAKE_DOCKER_HANG", "boot");
  auto res = postForm(Form{sampleTest()});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& c : dockerCalls())
      if (c.starts_with("exec\t")) return true;
    return false;
  }));
  pageRequests("during a test");
  EXPECT_EQ(state()["job"]["running"], true);
  res = stopTest();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  std::cout << "stranger connections opened: " << strangers.Opened() << "\n";
}

// A route that throws ends its request and its connection, never the
// server: the rest of the body is not taken for a next request.
TEST(HttpServer, RouteThatThrowsEndsItsRequestNotTheServer) {
  HttpServer s;
  s.Post("/throw", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
    res.set_header("X-Half", "done");
    throw std::runtime_error("secret detail");
  });
  s.Get("/alloc", [](const httplib::Request&, httplib::Response&) { throw std::bad_alloc(); });
  s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  const int port = s.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { s.listen_after_bind(); });
  ASSERT_TRUE(eventually([&] { return s.is_running(); }));

  const std::string next = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Raw raw(port);
  ASSERT_TRUE(raw.send("POST /throw HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(next.size()) +
                       "\r\n\r\n" + next));
  std::string got;
  EXPECT_TRUE(raw.closedWithin(std::chrono::seconds(10), &got));
  EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << got;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 500 ")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nThe request failed.\n")) << got;
  EXPECT_EQ(got.find("secret detail"), std::string::npos) << got;
  EXPECT_EQ(got.find("X-Half"), std::string::npos) << got;

  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  auto res = c.Get("/alloc");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  res = c.Get("/ok");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  s.stop();
  serving.join();
}

TEST_F(RunRequest, UploadFarOverTheLimitIsReadToItsEndAndKeepsTheValuesBeforeIt) {
  std::vector<Part> parts = {{"api", " https://before.test/ "}, {"token", "before-token"}};
  // Past what a run request holds at its largest (the zip at the limit and
  // 32 MiB of values), with values after it that are not taken.
  Form form{parts, kLimit + (40u << 20), {{"app", "after"}, {"token", "after-token"}}};
  client_->set_keep_alive(true);
  auto res = postForm(form);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "The zip has to be under 200 MB.\n");
  // Read to its end, the connection carries the next request.
  EXPECT_NE(res->get_header_value("Connection"), "close");
  EXPECT_EQ(state()["job"], SortedJson::parse(R"({"done":"","error":"The zip has to be under 200 MB.","lines":null,"running":false,"step":null,"stopped":false})"));
  const config::Saved saved = config::Load();
  EXPECT_EQ(saved.API, "https://before.test");
  EXPECT_EQ(saved.Token, "before-token");
  EXPECT_EQ(uploads(), std::vector<std::string>{});
}

TEST_F(Route, MethodsTheLibraryDoesNotRouteAreAnsweredAsAnyOther) {
  const std::string page = std::string(Page());
  struct Case {
    std::string line;  // the request line
    std::string status, body;
  };
  const std::string k = "key=" + server_.Key();
  const Case cases[] = {
      {"FOO /?" + k, "200", page},
      {"PROPFIND /?" + k, "200", page},
      {"TRACE /?" + k, "200", page},
      {"get /?" + k, "200", page},
      {"FOO /nope?" + k, "404", "404 page not found\n"},
      {"FOO /api/login?" + k, "405", "POST\n"},
      {"PROPFIND /api/run?" + k, "405", "POST\n"},
      {"FOO /api/stop?" + k, "405", "POST\n"},
      {"FOO /", "403", kNoKey},
      {"FOO /api/state", "403", kNoKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Raw raw(server_.Port());
    ASSERT_TRUE(raw.send(c.line + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n"));
    const std::string reply = raw.readToEnd();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + c.status + " ")) << reply.substr(0, 200);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.body)) << reply.substr(0, 200);
  }

  // The state under any method, and a body after such a method is read
  // past, so the next request on the connection is answered too.
  Raw raw(server_.Port());
  ASSERT_TRUE(raw.send("FOO /api/state?" + k + " HTTP/1.1\r\nHost: " + host() +
                       "\r\nContent-Length: 5\r\n\r\nhelloPROPFIND /?" + k + " HTTP/1.1\r\nHost: " + host() +
                       "\r\nConnection: close\r\n\r\n"));
  const std::string replies = raw.readToEnd();
  EXPECT_EQ(count(replies, "HTTP/1.1 200 OK\r\n"), 2u) << replies.substr(0, 400);
  EXPECT_NE(replies.find(R"("job":{"done":"","error":"","lines":null,"running":false,"step":null,"stopped":false})"), std::string::npos);
  EXPECT_TRUE(replies.ends_with(page));
}

TEST_F(Stop, WithNoTestRunningIsRefusedAndChangesNothing) {
  auto res = stopTest();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "No test is running.\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(state()["job"], SortedJson::parse(R"({"done":"","error":"","lines":null,"running":false,"step":null,"stopped":false})"));

  // The last test's outcome stays for the page to show.
  res = post("/api/run", "app=x", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 400);
  const SortedJson failed = state()["job"];
  res = stopTest();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(state()["job"], failed);
}

// A test stopped in each of its long steps: the command under way is killed,
// or the crowd cut short; nothing more reaches the service; the container,
// the work directory and the upload copy are gone before the job shows the
// stop; and the window takes the next test.
TEST_F(Stop, StopsTheRunningTestThroughItsCleanUp) {
  // Answers later than the crowd waits, so an unstopped crowd would take
  // several seconds and then publish its step.
  TargetServer slowApp(TargetServer::Always({.delayMs = 1500}));
  const std::string slowPort = "127.0.0.1:" + std::to_string(slowApp.Port()) + "\n";
  struct Case {
    std::string name;
    std::string hang, port;  // FAKE_DOCKER_HANG and FAKE_DOCKER_PORT
    std::function<bool()> underWay;
  };
  auto called = [this](const std::string& prefix) {
    return [this, prefix] {
      for (const std::string& c : dockerCalls())
        if (c.starts_with(prefix)) return true;
      return false;
    };
  };
  const Case cases[] = {
      {"container start", "run", "", called("run\t")},
      {"boot script", "boot", "", called("exec\t")},
      {"crowd", "", slowPort, [&] { return slowApp.Requests() > 0 && lastLineIs("Sending 5 people."); }},
  };
  TargetServer app(TargetServer::Always({}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.Path() / "calls");
    std::optional<ScopedEnv> hang, port;
    if (!c.hang.empty()) hang.emplace("FAKE_DOCKER_HANG", c.hang);
    if (!c.port.empty()) port.emplace("FAKE_DOCKER_PORT", c.port);
    auto res = postForm(Form{sampleTest()});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    ASSERT_TRUE(eventually(c.underWay));
    const SortedJson before = testutil::NewestRun(service_);

    // Only the window's own page may stop it.
    for (const httplib::Headers& h : {httplib::Headers{{"Origin", "https://evil.test"}},
                                      httplib::Headers{{"Sec-Fetch-Site", "cross-site"}}}) {
      res = stopTest(h);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 403);
    }
    res = client_->Post("/api/stop", "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(res->body, kNoKey);
    EXPECT_EQ(state()["job"]["running"], true);

    res = stopTest({{"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
    ASSERT_TRUE(eventually([&] { return idle(); }));
    const SortedJson job = state()["job"];
    EXPECT_EQ(job["error"], kStopped);
    EXPECT_EQ(job["stopped"], true);
    EXPECT_TRUE(job["step"].is_null()) << job.dump();
    EXPECT_EQ(job["done"], "");
    // Gone by the time the page sees the stop, not some time after.
    EXPECT_EQ(leftFiles(), std::vector<std::string>{});
    const std::vector<std::string> calls = dockerCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), removal());
    const SortedJson after = testutil::NewestRun(service_);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(after.is_null() || after["finished"] == false) << after.dump();

    res = stopTest();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409);
  }

  // The stops left the window able to run a whole test.
  ScopedEnv port("FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(app.Port()) + "\n");
  auto res = postForm(Form{sampleTest()});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(state()["job"]["done"], kSampleVerdict) << state().dump();
  EXPECT_EQ(state()["job"]["stopped"], false);
  EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  EXPECT_EQ(testutil::NewestRun(service_)["verified"], true);
}

// The state names the long step under way and its seconds, as the
// terminal's updating line does: the boot while it runs, then, from the
// stop until the last of it is gone, the clean-up (here the stand-in's
// removal of the container waits for the test).
TEST_F(Stop, TheStateSaysWhileTheStoppedTestCleansUp) {
  const fs::path release = dir_.Path() / "release";
  ScopedEnv hang("FAKE_DOCKER_HANG", "boot");
  ScopedEnv slowRemoval("FAKE_DOCKER_RM_WAITS", release.string());
  auto res = postForm(Form{sampleTest()});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto stepIs = [this](const std::string& label, int64_t seconds) {
    const SortedJson job = state()["job"];
    return job["running"] == true && job["step"].is_object() && job["step"]["label"] == label &&
           job["step"]["seconds"].get<int64_t>() >= seconds;
  };
  ASSERT_TRUE(eventually([&] { return stepIs("Installing what the app needs", 1); })) << state().dump();

  res = stopTest();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string cleaning(localrun::kCleanupStep);
  const bool shown = eventually([&] { return stepIs(cleaning, 1); });
  const SortedJson during = state()["job"];
  std::ofstream(release).put('\n');
  ASSERT_TRUE(shown) << during.dump();
  // A step, not a line: the lines end with the boot's.
  EXPECT_EQ(during["lines"].back(), "Installing what the app needs inside the container.");
  EXPECT_EQ(during["error"], "");

  ASSERT_TRUE(eventually([&] { return idle(); }));
  const SortedJson job = state()["job"];
  EXPECT_EQ(job["error"], kStopped);
  EXPECT_EQ(job["stopped"], true);
  EXPECT_TRUE(job["step"].is_null()) << job.dump();
  EXPECT_EQ(dockerCalls().back(), removal());
  EXPECT_EQ(leftFiles(), std::vector<std::string>{});
}

// A stop while the form is still coming in holds for the test it brings:
// the test ends before it asks the service anything.
TEST_F(Stop, DuringTheUploadStopsTheTestItBrings) {
  std::optional<httplib::Result> run;
  std::atomic<bool> uploaded{false};
  std::thread upload([&] {
    run = postForm(Form{sampleTest()}, {}, std::nullopt, std::chrono::seconds(2));
    uploaded = true;
  });
  // A client of its own: the window's client waits for the upload.
  httplib::Client c("127.0.0.1", server_.Port());
  c.set_read_timeout(60, 0);
  const bool accepted = eventually([&] {
    auto r = c.Get(keyed("/api/state"));
    return r && SortedJson::parse(r->body, nullptr, false)["job"]["running"] == true;
  });
  auto res = c.Post(keyed("/api/stop"), "", "text/plain");
  const bool stillComing = !uploaded;
  upload.join();
  EXPECT_TRUE(stillComing);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->status, 200) << (*run)->body;
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(state()["job"]["error"], kStopped);
  EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  EXPECT_EQ(dockerCalls(), std::vector<std::string>{});
  EXPECT_TRUE(testutil::NewestRun(service_).is_null());
}

// Stops that meet a test as it ends: each is either taken or refused as
// too late, and the job ends one way or the other, never stuck.
TEST_F(Stop, RightAsTheTestEndsIsTakenOrRefused) {
  TargetServer app(TargetServer::Always({}));
  ScopedEnv port("FAKE_DOCKER_PORT", "127.0.0.1:" + std::to_string(app.Port()) + "\n");
  const std::string last = "The result is on your Kestrova account. The container and the local copy were removed.";
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto res = postForm(Form{sampleTest()});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // Even rounds wait for the test's last line; odd ones stop all along.
    std::vector<int> answers;
    if (round % 2 == 0) {
      ASSERT_TRUE(eventually([&] { return lastLineIs(last) || idle(); }));
    }
    std::atomic<bool> quit{false};
    std::thread stopper([&] {
      httplib::Client c("127.0.0.1", server_.Port());
      c.set_read_timeout(60, 0);
      while (!quit) {
        auto r = c.Post(keyed("/api/stop"), "", "text/plain");
        answers.push_back(r ? r->status : -1);
        if (round % 2 == 0 && r && r->status == 409) return;
      }
    });
    const bool ended = eventually([&] { return idle(); });
    quit = true;
    stopper.join();
    ASSERT_TRUE(ended);
    for (int a : answers) EXPECT_TRUE(a == 200 || a == 409) << a;
    const SortedJson job = state()["job"];
    const bool stopped = job["error"] == kStopped && job["done"] == "";
    const bool held = job["done"] == kSampleVerdict && job["error"] == "";
    EXPECT_TRUE(stopped || held) << job.dump();
    if (round % 2 == 0) {
      EXPECT_TRUE(held) << "past its last check the test keeps its verdict: " << job.dump();
    }
    EXPECT_EQ(leftFiles(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestrova::desk
