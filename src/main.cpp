// The service's entry point: reads the command line, builds the long-lived objects
// over the configuration, makes sure an administrator password is stored and
// serves HTTP, or HTTPS with the configured certificate, until a stop signal (or a
// failing listener) ends it.
#include <signal.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "auth/auth.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/random.h"
#include "config/store.h"
#include "divera/transport.h"
#include "http/limits.h"
#include "http/server.h"
#include "httpserver/server.h"
#include "httpserver/services.h"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;

constexpr std::string_view kConfigFlag = "config";
constexpr std::string_view kDefaultConfigPath = "./data/config.json";
constexpr std::string_view kConfigHelp = "path to persistent config";
constexpr const char* kPasswordVariable = "GATEWAY_ADMIN_PASSWORD";
// Written beside the configuration file, never to the log, so the secret stays off log collectors.
constexpr std::string_view kPasswordFileName = "initial_admin_password";
// Random bytes of a generated password: 144 bits, 24 characters of the URL-safe alphabet.
constexpr size_t kPasswordRandomBytes = 18;

// The HTTP server's time-outs; the listen address comes from the configuration.
http::Options serverOptions() {
  http::Options options;
  options.readHeaderTimeout = 10s;
  options.readTimeout = 20s;
  options.writeTimeout = 30s;
  options.idleTimeout = 60s;
  options.shutdownGrace = 10s;
  // A request's Divera calls run on its own I/O thread's loop: no thread hand-off on the way.
  options.onLoopThread = [](boost::asio::io_context& loop) -> std::shared_ptr<void> {
    return std::make_shared<divera::LoopCalls>(loop);
  };
  return options;
}

// ---- Command line, read with the conventions of Go's flag package.

struct Flags {
  std::string configPath{kDefaultConfigPath};
};

void printUsage(std::string_view program) {
  std::cerr << "Usage of " << program << ":\n  -" << kConfigFlag << " string\n    \t" << kConfigHelp
            << " (default \"" << kDefaultConfigPath << "\")\n";
}

// The flags of `args`, or the exit status when the process should end: 0 after help, 2
// after an error. Reading stops at the first argument that is no flag, or after "--".
std::variant<Flags, int> parseFlags(std::string_view program, const std::vector<std::string_view>& args) {
  Flags flags;
  auto failure = [&](const std::string& message) {
    std::cerr << message << '\n';
    printUsage(program);
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    const size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure("bad flag syntax: " + std::string(arg));
    std::optional<std::string_view> value;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printUsage(program);
      return 0;
    }
    if (name != kConfigFlag) return failure("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 == args.size()) return failure("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    flags.configPath = *value;
  }
  return flags;
}

// ---- The initial administrator password.

// "ks-" and random characters that need no quoting in a form field.
base::Result<std::string> generatePassword() {
  auto bytes = base::randomBytes(kPasswordRandomBytes);
  if (!bytes) return base::fail(std::move(bytes.error()));
  return "ks-" + base::base64Encode(*bytes, base::Base64Alphabet::URL);
}

// The password file in the configuration file's directory.
std::string passwordFilePath(const std::string& configPath) {
  return (std::filesystem::path(configPath).parent_path() / kPasswordFileName).lexically_normal().string();
}

// Stores a hash of the password from the environment, or of a generated one that is
// written to the password file first, when no hash is stored yet.
base::Status ensureAdminPassword(config::Store& store, const std::string& configPath, base::Logger& logger) {
  if (!store.snapshot()->Server.AdminPasswordHash.empty()) return {};
  const char* fromEnvironment = std::getenv(kPasswordVariable);
  const bool generated = fromEnvironment == nullptr || *fromEnvironment == '\0';
  std::string password;
  if (generated) {
    auto made = generatePassword();
    if (!made) return base::fail(std::move(made.error()));
    password = std::move(*made);
  } else {
    password = fromEnvironment;
  }
  auto hash = auth::HashPassword(password);
  if (!hash) return base::fail(std::move(hash.error()));

  const std::string file = passwordFilePath(configPath);
  if (generated) {
    // Before the hash is stored: a password nobody can read would lock the administrator out.
    if (auto written = base::replaceFile(file, password + "\n"); !written) return written;
  }
  auto stored = store.Update([&](config::Config& cfg) -> base::Status {
    cfg.Server.AdminPasswordHash = *hash;
    return {};
  });
  if (!stored) {
    // The file would name a password that was never stored; the next start writes a new one.
    if (generated) std::remove(file.c_str());
    return stored;
  }
  logger.print(generated ? "INITIAL ADMIN PASSWORD written to " + file
                         : "initialized admin password from GATEWAY_ADMIN_PASSWORD");
  return {};
}

// ---- TLS.

// Makes `httpServer` speak HTTPS when `settings` name the TLS files, and says whether it
// does; half a setting or a file that cannot be used ends the process.
bool setUpTLS(http::Server& httpServer, const config::ServerConfig& settings, base::Logger& logger) {
  if (auto status = config::validateTLSFiles(settings); !status) logger.fatal(status.error().text());
  if (!config::usesTLS(settings)) return false;
  if (auto status = httpServer.useTLS(settings.TLSCertFile, settings.TLSKeyFile); !status) {
    logger.fatal(status.error().text());
  }
  return true;
}

// ---- Signals: stopping, and reading the certificate again.

// Whether the process was started with `signo` ignored, as a shell starts its background jobs
// with SIGINT.
bool ignored(int signo) {
  struct sigaction current {};
  return ::sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Watches signals on a thread of its own, so that no work happens in a signal handler.
// SIGTERM and SIGINT: the first begins the server's graceful shutdown, a second one ends
// the process at once with 128 + its number (143, 130), as a shell reports a death by it.
// SIGHUP, when the server speaks TLS: the certificate and key files are read again for
// the handshakes to come; unusable ones are logged and those in use stay. Without TLS,
// SIGHUP keeps its default effect, so closing the terminal still ends a foreground run.
class Signals {
 public:
  Signals(http::Server& server, base::Logger& logger, bool reloadsTLS) : server_(server), logger_(logger) {
    boost::system::error_code ec;
    stop_.add(SIGTERM, ec);
    // An ignored SIGINT stays ignored: Ctrl-C meant the shell's foreground job.
    if (!ec && !ignored(SIGINT)) stop_.add(SIGINT, ec);
    // Without them a signal ends the process as it always would; serving is still right.
    if (ec) logger.print("stop signals: " + ec.message());
    stop_.async_wait([this](const boost::system::error_code& failed, int) {
      if (failed) return;
      // Draining first: a sender told of the shutdown by the log finds it under way.
      server_.shutdown();
      logger_.print("shutting down");
      stop_.async_wait([](const boost::system::error_code& again, int signo) {
        if (!again) std::_Exit(128 + signo);
      });
    });
    if (reloadsTLS) {
      reload_.add(SIGHUP, ec);
      if (ec) logger.print("reload signal: " + ec.message());
      awaitReload();
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stops watching; from here on a signal has its default effect.
  ~Signals() {
    io_.stop();
    thread_.join();
  }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

 private:
  void awaitReload() {
    reload_.async_wait([this](const boost::system::error_code& failed, int) {
      if (failed) return;
      if (auto status = server_.reloadTLS(); !status) {
        logger_.print("tls reload failed, the certificate in use stays: " + status.error().text());
      } else {
        logger_.print("tls certificate and key read again");
      }
      awaitReload();
    });
  }

  http::Server& server_;
  base::Logger& logger_;
  boost::asio::io_context io_;
  boost::asio::signal_set stop_{io_};
  boost::asio::signal_set reload_{io_};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const auto parsed = parseFlags(argc > 0 ? argv[0] : "kestrune", args);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Flags& flags = std::get<Flags>(parsed);

  base::Logger logger(std::cout);
  // Without it the soft limit of 1024 descriptors caps the connections; serving with
  // fewer is still better than not serving, so a failure is no reason to stop.
  (void)http::raiseOpenFileLimit();
  (void)http::reserveDescriptorTable(http::limits::kReservedDescriptors);

  auto built = httpserver::Services::build({.configPath = flags.configPath, .logger = logger});
  if (!built) logger.fatal(built.error().text());
  const httpserver::Services& services = **built;
  const httpserver::Server server = httpserver::Server::New(services);
  http::Server httpServer(server.Handler(), serverOptions());
  // Before the initial password is stored, so that a start refused for its TLS files
  // leaves the document as it found it.
  const bool tls = setUpTLS(httpServer, services.store().snapshot()->Server, logger);
  if (auto status = ensureAdminPassword(services.store(), flags.configPath, logger); !status) {
    logger.fatal(status.error().text());
  }

  const std::shared_ptr<const config::Config> cfg = services.store().snapshot();
  services.metrics().watchWorkers([&httpServer] { return httpServer.workerThreads(); });
  logger.print("listening on " + cfg->Server.Listen + (tls ? " with TLS" : "") +
               " (dry_run=" + (cfg->Divera.DryRun ? "true" : "false") + ")");
  if (auto status = httpServer.listen(cfg->Server.Listen); !status) logger.fatal(status.error().text());
  const Signals signals(httpServer, logger, tls);
  if (auto status = httpServer.serve(); !status) logger.fatal(status.error().text());
  return 0;
}
