// The service's executable as an administrator starts it: command line, first
// and later starts with and without the password variable, the password file,
// the log lines and exit statuses, fatal start-up errors, and stopping on a signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "base/atomic_file.h"
#include "config/config_json.h"
#include "journal/schema.h"
#include "support/fake_divera.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;

// The line shows the configured address, so port 0 stays 0 whatever port the system picks. That
// gives the tests a fixed text to wait for.
constexpr std::string_view kListening = "listening on 127.0.0.1:0 (dry_run=false)";
// A regular expression, not plain text: the time differs on each run, so only its shape can be
// matched.
const std::string kStamp = R"(kestrune \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

std::string readFile(const fs::path& path) {
  return base::readFile(path.string()).value();
}

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before a service started next can read it. The directory must exist already.
void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Whether every line of `log` has the logger's prefix and the lines after it are `messages`.
void expectLog(const std::string& log, const std::vector<std::string>& messages) {
  // Each message is itself a regular expression, so fixed text has to go through quoteRegex first.
  // The whole log must match: a missing, extra or reordered line fails. Since "." does not match a
  // line break, ".*" in a message cannot swallow the next line.
  std::string pattern;
  for (const std::string& m : messages) pattern += kStamp + m + "\n";
  EXPECT_TRUE(std::regex_match(log, std::regex(pattern))) << log;
}

// Puts a backslash before each character with a special meaning, "$&" being the character found.
// "(dry_run=false)" becomes "\(dry_run=false\)", which matches the brackets instead of forming a
// group.
std::string quoteRegex(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// Holds the fake Divera's replies to alarms until the test opens it, at the latest when it goes.
class AlarmGate {
 public:
  // The handler takes its own copy of the shared pointer. It stays registered in the fake, which
  // the tests declare before the gate and which therefore outlives it, so it must not refer to the
  // gate itself.
  explicit AlarmGate(fakes::FakeDivera& divera) {
    divera.on("POST", "/api/v2/alarms", [state = state_](const fakes::RecordedRequest&) {
      std::unique_lock lock(state->mu);
      // Waiting gives up the mutex, so open() can get in. Because the flag is checked first, an
      // alarm that comes after the opening is answered at once.
      state->opened.wait(lock, [&] { return state->open; });
      return fakes::Reply{.body = R"({"success":true})"};
    });
  }
  // Without this, a test that ends early would leave a handler waiting for an opening that can no
  // longer come.
  ~AlarmGate() { open(); }

  void open() {
    {
      // The flag changes under the mutex, so the change cannot fall between a handler's check and
      // its going to sleep, where the wake-up would be lost. The block ends before notify_all so
      // that woken handlers do not run into a held mutex.
      std::lock_guard lock(state_->mu);
      state_->open = true;
    }
    state_->opened.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable opened;
    bool open = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Each test gets its own temporary directory, which is also the working directory of the service.
// Relative arguments such as data/config.json therefore name the same files as configPath and
// passwordPath.
class Startup : public ::testing::Test {
 protected:
  // Static because it runs as the initializer of dir, before the members after it exist. mkdtemp
  // replaces the X characters in place, so it needs the string's own writable buffer, and pattern
  // then holds the real name.
  static fs::path makeDirectory() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-startup-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    return pattern;
  }
  // Runs after the test body has ended, when the processes held in its local variables have
  // already been destroyed.
  ~Startup() override { fs::remove_all(dir); }

  // A first-start document: no password hash, listening on a free loopback port.
  void writeConfig(std::string_view listen = "127.0.0.1:0") {
    fs::create_directories(configPath.parent_path());
    // The address is pasted in unescaped, so it must not contain quotes or backslashes. Port 0
    // lets the system choose, which keeps parallel runs from competing for one port.
    writeFile(configPath, R"({"server":{"listen":")" + std::string(listen) + R"("}})");
  }

  // Starts the service with `args` in `dir`, with nothing but PATH and `env` in its environment.
  std::unique_ptr<Process> start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The argument list starts with the program itself, so callers pass only what follows it.
    args.insert(args.begin(), KESTRUNE_BINARY);
    env.push_back("PATH=/usr/bin:/bin");
    auto process = std::make_unique<Process>(std::move(args), ProcessOptions{std::move(env), dir.string()});
    EXPECT_TRUE(process->started());
    return process;
  }

  // Starts the service and returns its output once it listens; it is then stopped.
  std::string serve(std::vector<std::string> env = {},
                    std::vector<std::string> args = {"-config", "data/config.json"}) {
    // Waiting for the line break as well ensures that the listening line has arrived in full. The
    // process is then ended with kill() and not with a stop signal, which would add "shutting
    // down" to the log the callers match.
    auto process = start(std::move(args), std::move(env));
    EXPECT_TRUE(process->waitForOutput(std::string(kListening) + "\n", 30s))
        << process->out() << process->err();
    process->kill();
    EXPECT_EQ(process->err(), "");
    return process->out();
  }

  // Reads the file anew on each call, so a test sees what the service has stored by then and can
  // compare two moments.
  config::Config stored() { return config::readConfig(readFile(configPath)).value(); }

  // The service and a client whose request is in flight.
  struct InFlight {
    std::unique_ptr<Process> process;
    std::unique_ptr<testing::LoopbackClient> client;
  };

  // Starts the service on `port` with every webhook message going to `divera` and sends
  // one, whose alarm `divera` has received when this returns.
  InFlight startWithAlarmInFlight(fakes::FakeDivera& divera, uint16_t port) {
    fs::create_directories(configPath.parent_path());
    writeFile(configPath,
              R"({"server":{"listen":"127.0.0.1:)" + std::to_string(port) + R"("},"divera":{"base_url":")" +
                  divera.baseURL() +
                  R"(","access_key":"k","dry_run":false},"ingress":{"allow_unauthenticated":true},)"
                  R"("mappings":[{"id":"m","name":"M","enabled":true,"target":"alarm"}]})");
    auto process = start({"-config", "data/config.json"}, {"GATEWAY_ADMIN_PASSWORD=abc"});
    EXPECT_TRUE(process->waitForOutput("listening on", 30s)) << process->out() << process->err();
    // The listening line comes just before the listener opens.
    auto client = std::make_unique<testing::LoopbackClient>(port);
    // A client connects once, when it is made, so each try needs a new one. 300 tries with 100 ms
    // between them allow about 30 seconds.
    for (int attempt = 0; !client->connected() && attempt < 300; ++attempt) {
      std::this_thread::sleep_for(100ms);
      client = std::make_unique<testing::LoopbackClient>(port);
    }
    // The Content-Length of 5 must agree with the body "Halle"; a larger number would leave the
    // service waiting for more bytes.
    EXPECT_TRUE(
        client->send("POST /in/webhook/alarm HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nHalle"));
    // The webhook is answered only after the alarm has been. With an AlarmGate on the fake, the
    // request is thus still open when the caller goes on.
    EXPECT_TRUE(divera.waitForRequests(1, 30s));
    return {std::move(process), std::move(client)};
  }

  // Members are initialized in the order they are declared, so dir has to stand before the two
  // paths built from it.
  fs::path dir = makeDirectory();
  fs::path configPath = dir / "data/config.json";
  fs::path passwordPath = dir / "data/initial_admin_password";
};

TEST_F(Startup, FirstStartWritesTheGeneratedPasswordToAFile) {
  writeConfig();
  // The leading "./" is deliberate: the logged path is expected without it.
  const std::string log = serve({}, {"-config", "./data/config.json"});
  expectLog(log, {"INITIAL ADMIN PASSWORD written to data/initial_admin_password", quoteRegex(kListening)});

  struct stat st {};
  ASSERT_EQ(::stat(passwordPath.c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds the password in clear text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string file = readFile(passwordPath);
  EXPECT_TRUE(std::regex_match(file, std::regex("ks-[A-Za-z0-9_-]{24}\n"))) << file;
  // Cuts off the final line break, which is in the file but not part of the password.
  const std::string password = file.substr(0, file.size() - 1);
  // The log may name the file but must not show the password.
  EXPECT_EQ(log.find(password), std::string::npos);
  const config::Config cfg = stored();
  EXPECT_TRUE(auth::CheckPassword(cfg.Server.AdminPasswordHash, password));
  EXPECT_FALSE(cfg.Server.SessionSecret.empty());

  // A second start finds the hash: only the listening line, nothing rewritten.
  const std::string second = serve({"GATEWAY_ADMIN_PASSWORD=ignored"});
  expectLog(second, {quoteRegex(kListening)});
  EXPECT_EQ(readFile(passwordPath), file);
  // With a hash stored, the variable is not used any more: "ignored" neither replaces the hash nor
  // causes an "initialized" line.
  EXPECT_EQ(stored().Server.AdminPasswordHash, cfg.Server.AdminPasswordHash);
}

TEST_F(Startup, ReplacesAnOlderPasswordFile) {
  writeConfig();
  writeFile(passwordPath, "old-password\n");
  ::chmod(passwordPath.c_str(), 0644);
  // An empty variable counts as unset.
  const std::string log = serve({"GATEWAY_ADMIN_PASSWORD="});
  EXPECT_NE(log.find("INITIAL ADMIN PASSWORD written to data/initial_admin_password\n"), std::string::npos);
  const std::string file = readFile(passwordPath);
  EXPECT_TRUE(file.starts_with("ks-")) << file;
  struct stat st {};
  ASSERT_EQ(::stat(passwordPath.c_str(), &st), 0);
  // The old file was readable by others (0644). The new password must not inherit that mode, so
  // replacing only the content would not be enough.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(auth::CheckPassword(stored().Server.AdminPasswordHash, file.substr(0, file.size() - 1)));
}

TEST_F(Startup, TakesThePasswordFromTheEnvironment) {
  writeConfig();
  const std::string log = serve({"GATEWAY_ADMIN_PASSWORD=x7q"});
  expectLog(log, {"initialized admin password from GATEWAY_ADMIN_PASSWORD", quoteRegex(kListening)});
  // The expected messages do not contain "x7q", so finding it would mean that the password was
  // logged.
  EXPECT_EQ(log.find("x7q"), std::string::npos);
  EXPECT_FALSE(fs::exists(passwordPath));
  EXPECT_TRUE(auth::CheckPassword(stored().Server.AdminPasswordHash, "x7q"));
}

TEST_F(Startup, UnwritablePasswordFileIsFatalAndStoresNothing) {
  // The password file cannot replace a directory. Without a file the store writes the
  // default document first; the start stops before that document's :8080 is opened.
  configPath = dir / "x/cfg.json";
  // Creates the directory x for the configuration as well as the obstacle inside it.
  fs::create_directories(dir / "x/initial_admin_password");
  auto process = start({"--config", "x/cfg.json"});
  EXPECT_EQ(process->wait(30s), 1);
  expectLog(process->out(), {".*initial_admin_password.*"});
  // Generated passwords start with "ks-", so this shows that a failed write does not send the
  // password to the log instead.
  EXPECT_EQ(process->out().find("ks-"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const config::Config cfg = stored();
  EXPECT_EQ(cfg.Server.Listen, ":8080");
  EXPECT_TRUE(cfg.Divera.DryRun);
  // A hash stored here would belong to a password nobody could read. While it is empty, the next
  // start can set one up again.
  EXPECT_EQ(cfg.Server.AdminPasswordHash, "");
}

TEST_F(Startup, SyntaxErrorIsFatalAndLeavesTheFile) {
  fs::create_directories(configPath.parent_path());
  writeFile(configPath, R"({"server":)");
  auto process = start({"-config=data/config.json"}, {"GATEWAY_ADMIN_PASSWORD=abc"});
  EXPECT_EQ(process->wait(30s), 1);
  expectLog(process->out(), {"parse config: .*"});
  // The broken text must survive unchanged so that the administrator can repair it; a default
  // document must not take its place.
  EXPECT_EQ(readFile(configPath), R"({"server":)");
  EXPECT_FALSE(fs::exists(passwordPath));
}

TEST_F(Startup, ListenAddressInUseIsFatalAfterTheListeningLine) {
  // The test itself occupies a port. Binding to port 0 lets the system pick a free one,
  // getsockname tells which, and the socket stays open until the service has failed on it.
  const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), size), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  ASSERT_EQ(::getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  writeConfig(listen);

  auto process = start({"-config", "data/config.json"}, {"GATEWAY_ADMIN_PASSWORD=abc"});
  EXPECT_EQ(process->wait(30s), 1);
  ::close(busy);
  // The order shows the course of the start: the password is stored, the address announced, and
  // only then opened. The third line is the error, which has to name the address.
  expectLog(process->out(),
            {"initialized admin password from GATEWAY_ADMIN_PASSWORD",
             quoteRegex("listening on " + listen + " (dry_run=false)"), ".*" + listen + ".*"});
}

TEST_F(Startup, AJournalOfANewerVersionIsFatalAndLeftAlone) {
  writeConfig();
  const fs::path journalPath = dir / "data/journal.db";
  {
    // Starts from a real journal and raises its version to one above the last known migration:
    // with a last version of 4 it would be 5. The block ends before the file is read below, so the
    // handle is gone by then.
    auto opened = journal::openJournal(journalPath.string(), base::now);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(opened->db.exec("CREATE TABLE later (x); PRAGMA user_version=" +
                                std::to_string(journal::migrations().back().version + 1)));
  }
  const std::string before = readFile(journalPath);
  auto process = start({"-config", "data/config.json"}, {"GATEWAY_ADMIN_PASSWORD=abc"});
  EXPECT_EQ(process->wait(30s), 1);
  expectLog(process->out(), {"journal data/journal.db: .*newer than this program's.*"});
  // Compared inside EXPECT_TRUE so that a failure prints the short message and not two whole
  // database files.
  EXPECT_TRUE(readFile(journalPath) == before) << "the database was changed";
  EXPECT_EQ(stored().Server.AdminPasswordHash, "") << "start-up stopped before anything was stored";
}

TEST_F(Startup, ACorruptJournalIsMovedAsideAndTheConfigurationKept) {
  writeConfig();
  const fs::path journalPath = dir / "data/journal.db";
  // 8192 times "x" lacks the header an SQLite file begins with, so it cannot be opened as a
  // database. Unlike a newer version, this does not stop the start.
  writeFile(journalPath, std::string(8192, 'x'));
  const std::string config = readFile(configPath);
  const std::string log = serve({"GATEWAY_ADMIN_PASSWORD=abc"});
  expectLog(log, {"journal: .* moved the file aside as data/journal\\.db\\.corrupt-[0-9TZ:.-]+ and started a "
                  "fresh journal",
                  "initialized admin password from GATEWAY_ADMIN_PASSWORD", quoteRegex(kListening)});
  int movedAside = 0;
  // The new name ends in a time that the test cannot know, so the file is found by its prefix. The
  // count must be exactly one, and its content the original bytes.
  for (const auto& file : fs::directory_iterator(dir / "data")) {
    if (file.path().filename().string().starts_with("journal.db.corrupt-")) {
      ++movedAside;
      EXPECT_TRUE(readFile(file.path()) == std::string(8192, 'x')) << "the moved file was changed";
    }
  }
  EXPECT_EQ(movedAside, 1);
  // A new journal has to stand under the old name, beside the one moved away.
  EXPECT_TRUE(fs::exists(journalPath));
  // The configuration is read as it was; the start only adds the password hash.
  EXPECT_EQ(stored().Server.Listen, config::readConfig(config).value().Server.Listen);
  EXPECT_TRUE(auth::CheckPassword(stored().Server.AdminPasswordHash, "abc"));
}

TEST_F(Startup, ReadsTheCommandLineLikeGoFlags) {
  writeConfig();
  const std::string usage =
      "  -config string\n    \tpath to persistent config (default \"./data/config.json\")\n";
  // The cases run one after another in the same directory. The first one that serves stores the
  // password hash and the later ones find it, so for serving cases only the listening line is
  // checked, not the whole log.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;            // -1: starts and serves
    std::string errStart;  // the first line on standard error, for status 2
  } cases[] = {
      {"one dash, next argument", {"-config", "data/config.json"}, -1, ""},
      {"two dashes, equals sign", {"--config=data/config.json"}, -1, ""},
      {"two dashes, next argument", {"--config", "data/config.json"}, -1, ""},
      {"later value wins", {"-config=missing/x.json", "-config=data/config.json"}, -1, ""},
      {"arguments after the flags are ignored", {"-config=data/config.json", "serve", "-x"}, -1, ""},
      {"double dash ends the flags", {"-config=data/config.json", "--", "-x"}, -1, ""},
      {"help", {"-h"}, 0, ""},
      {"long help", {"--help"}, 0, ""},
      {"help with a value", {"-help=1", "-config"}, 0, ""},
      {"unknown flag",
       {"-config=data/config.json", "-verbose"},
       2,
       "flag provided but not defined: -verbose\n"},
      {"missing value", {"--config"}, 2, "flag needs an argument: -config\n"},
      {"three dashes", {"---config=data/config.json"}, 2, "bad flag syntax: ---config=data/config.json\n"},
      {"bare equals", {"-=x"}, 2, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = start(c.args, {"GATEWAY_ADMIN_PASSWORD=abc"});
    if (c.status < 0) {
      EXPECT_TRUE(process->waitForOutput(std::string(kListening) + "\n", 30s)) << process->err();
      continue;
    }
    EXPECT_EQ(process->wait(30s), c.status);
    EXPECT_EQ(process->out(), "");  // nothing logged: the store is never opened
    EXPECT_TRUE(process->err().starts_with(c.errStart)) << process->err();
    // The line before the usage text names the program, whose path depends on the build, so just
    // its end is compared.
    EXPECT_TRUE(process->err().ends_with(":\n" + usage)) << process->err();
    EXPECT_NE(process->err().find("Usage of "), std::string::npos);
  }
  // A start without a configuration file writes a default one, so a directory here would show that
  // the overridden first value had been used.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(Startup, StopSignalLetsTheRequestInFlightFinish) {
  fakes::FakeDivera divera;
  // Declared after the fake, so it is destroyed first and releases a waiting handler while the
  // fake still exists.
  AlarmGate gate(divera);
  const testing::ReservedPort port;
  auto [process, client] = startWithAlarmInFlight(divera, port.port());

  process->signal(SIGTERM);
  EXPECT_TRUE(process->waitForOutput("shutting down\n", 30s)) << process->out();
  // Opened only after "shutting down" was seen. Earlier, the request could finish before the stop
  // began, and the test would prove nothing about requests in flight.
  gate.open();
  const auto reply = client->readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // Tells the client not to send another request on this connection, as the service is going away.
  EXPECT_EQ(reply->headers.get("Connection"), "close");
  EXPECT_TRUE(reply->body.starts_with(R"({"ok":true,"results":[{"mapping_id":"m",)")) << reply->body;
  EXPECT_EQ(process->wait(30s), 0);
  expectLog(process->out(),
            {"initialized admin password from GATEWAY_ADMIN_PASSWORD",
             quoteRegex("listening on 127.0.0.1:" + std::to_string(port.port()) + " (dry_run=false)"),
             "shutting down"});
  EXPECT_EQ(process->err(), "");
}

TEST_F(Startup, ASecondStopSignalEndsTheProcessAtOnce) {
  // The statuses follow the shell's rule of 128 plus the signal number: SIGTERM is 15 and gives
  // 143, SIGINT is 2 and gives 130.
  const struct {
    const char* name;
    int signo;
    int status;
  } cases[] = {
      {"SIGTERM", SIGTERM, 143},
      {"SIGINT", SIGINT, 130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeDivera divera;
    AlarmGate gate(divera);  // never opened: the request would hold the shutdown for its whole grace
    const testing::ReservedPort port;
    auto [process, client] = startWithAlarmInFlight(divera, port.port());
    process->signal(c.signo);
    EXPECT_TRUE(process->waitForOutput("shutting down\n", 30s)) << process->out();
    // Sent only after the first signal has shown its effect. Two equal signals that are pending
    // together can be delivered as one, and the second would then be lost.
    process->signal(c.signo);
    EXPECT_EQ(process->wait(5s), c.status);  // well within the 10 s grace
    // The request is dropped, not finished: the connection ends without a reply.
    EXPECT_FALSE(client->readReply());
  }
}

}  // namespace
}  // namespace kestrune
