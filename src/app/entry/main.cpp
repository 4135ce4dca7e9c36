#if TESVO_WITH_TRAY
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#endif
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "app/entry/tool_families.h"
#include "core/server_options.h"
#include "core/settings.h"
#include "bridge/easyeda/easyeda_tool_handler.h"
#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/relay_token.h"
#include "bridge/server/rpc_server.h"
#include "platform/env.h"
#include "platform/fs.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#endif
#include "plugins/companion_plugins.h"
#include "selfupdate/stale_backup.h"
#if TESVO_WITH_TRAY
#include "ui/tray_window.h"
#endif

namespace {

std::atomic<bool> keepRunning{true};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// In tray mode SIGTERM and SIGHUP (a logout, a service manager, kill) end the
// event loop as "Quit" does. The handler writes one byte into this pipe; the
// event loop watches its other end. -1 until tray mode opens it.
std::atomic<int> quitPipeWrite{-1};
std::atomic<bool> quitRequested{false};  // a SIGTERM or SIGHUP arrived
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free descriptor");

#ifdef _WIN32
// Ctrl+C, Ctrl+Break and the console's closing stop the bridge as SIGINT
// does elsewhere. The handler runs on a thread of its own.
BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      keepRunning.exchange(false);
      return TRUE;
    default:
      return FALSE;
  }
}
#else
extern "C" void onTerminationSignal(int signalNumber) {
  keepRunning.exchange(false);
  if (signalNumber == SIGINT) return;
  quitRequested.store(true);
  const int fd = quitPipeWrite.load();
  if (fd < 0) return;
  const int savedErrno = errno;
  const char byte = 1;
  // Non-blocking: a full pipe already holds a quit request.
  (void)!::write(fd, &byte, 1);
  errno = savedErrno;
}
#endif

// Console lines are flushed one by one: readers follow them through a pipe.
void printOut(const std::string& line) { std::cout << line << std::endl; }
void printErr(const std::string& line) { std::cerr << line << std::endl; }

void printUsage(const std::string& programName) { std::cout << tesvo::usageText(programName) << std::flush; }

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The arguments as UTF-8. On Windows argv holds them in the ANSI code page,
// which turns every character outside it into another one; the wide command
// line holds them as typed.
std::vector<std::string> processArguments(int argc, char** argv) {
#ifdef _WIN32
  int count = 0;
  if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(tesvo::platform::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
  }
#endif
  return std::vector<std::string>(argv, argv + argc);
}

// Whether the X server of this machine with that display number accepts a
// connection on its socket (the file in /tmp/.X11-unix, or the abstract one
// of the same name).
bool xServerAnswers(int displayNumber) {
#ifdef _WIN32
  (void)displayNumber;
  return true;
#else
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(displayNumber);
  for (bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;  // nothing to tell: Qt finds out
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    if (connected) return true;
  }
  return false;
#endif
}

// The folder of the settings file, which also holds the relay token. An
// empty --config value names no folder: the default settings folder is used.
std::string settingsFolder(const std::string& settingsPath) {
  const std::string base = settingsPath.empty() ? tesvo::defaultSettingsPath() : settingsPath;
  std::string folder = tesvo::platform::utf8FromPath(tesvo::platform::pathFromUtf8(base).parent_path());
  return folder.empty() ? std::string(".") : folder;
}

// Companion plugins prove themselves with the install's relay token, kept
// beside the settings file; the plugins that leave the program carry it.
bool loadRelayToken(const std::string& settingsPath, std::string& token, std::string& error) {
  return tesvo::loadOrCreateRelayToken(settingsFolder(settingsPath), token, error);
}

// The relay port that plugins written by --export-eext and --deploy-plugins
// connect to: the settings file's, or the one --plugin-port gives.
tesvo::RelayPortChoice configuredRelayPort(const std::vector<std::string>& args, const std::string& settingsPath) {
  tesvo::EdaBridgeSettings settings;
  std::string ignored;
  tesvo::loadSettingsFile(settingsPath, settings, ignored);
  return tesvo::relayPortFromArguments(args, settings.plugin_port);
}

int exportMode(const std::string& path, const std::string& settingsPath, int relayPort) {
  std::string token, error;
  if (loadRelayToken(settingsPath, token, error) && tesvo::exportEextPackage(path, token, relayPort, error)) {
    printOut("[tesvo] Exported EasyEDA Pro extension to " + path);
    return 0;
  }
  printErr("[tesvo] Failed to export .eext to " + path + ": " + error);
  return 1;
}

int deployMode(const std::string& directory, const std::string& settingsPath, int relayPort) {
  std::string token, tokenError;
  if (!loadRelayToken(settingsPath, token, tokenError)) {
    printErr("[tesvo] Plugin deployment error: " + tokenError);
    return 1;
  }
  std::string kicadFolder, kicadError, freecadFolder, freecadError;
  const bool kicadOk = tesvo::deployKiCadPlugin(directory, kicadFolder, kicadError, std::string(), token, relayPort);
  const bool freecadOk =
      tesvo::deployFreeCadPlugin(directory, freecadFolder, freecadError, std::string(), token, relayPort);
  if (kicadOk && freecadOk) {
    printOut("[tesvo] Deployed KiCad plugin to " + kicadFolder + " and FreeCAD plugin to " + freecadFolder);
    return 0;
  }
  printErr("[tesvo] Plugin deployment error: KiCad=" + (kicadOk ? std::string("OK") : kicadError) +
           " FreeCAD=" + (freecadOk ? std::string("OK") : freecadError));
  return 1;
}

// Runs once the server holds the relay token and its relay listens on
// `relayPort`; every failure is ignored.
void autoDeploy(const tesvo::EdaBridgeSettings& settings, const std::string& settingsPath, const std::string& token,
                int relayPort) {
  std::string folder, error;
  const std::string dataDir = tesvo::platform::userDataDir();
  tesvo::deployKiCadPlugin(dataDir, folder, error, settings.kicad_plugin_dir, token, relayPort);
  tesvo::deployFreeCadPlugin(dataDir, folder, error, settings.freecad_mod_dir, token, relayPort);
  tesvo::exportEextPackage(tesvo::autoExportPath(settingsPath, tesvo::platform::kPathSeparator), token, relayPort,
                           error);
}

#ifdef _WIN32
void installSignalHandlers() { ::SetConsoleCtrlHandler(onConsoleControl, TRUE); }
#else
void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A console reader that goes away must not end the bridge: a line written
  // to a closed pipe is then lost instead of killing the process. Child
  // processes get the default action back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}
#endif

void setUpRelayToken(tesvo::EdaRpcServer& server, const std::string& settingsPath) {
  std::string token, error;
  if (loadRelayToken(settingsPath, token, error)) server.setRelayToken(token);
  else printErr("[tesvo] Warning: companion plugins cannot register: " + error);
}

void connectGatewayAtStart(tesvo::EdaRpcServer& server, tesvo::EdaBridgeSettings& settings,
                           const std::string& connectTarget) {
  if (!connectTarget.empty()) {
    // Pass 2 has checked the target's port.
    const tesvo::GatewayTarget target =
        tesvo::splitConnectTarget(connectTarget, settings.gateway_port).value_or(tesvo::GatewayTarget{});
    settings.tesvo_host = target.host;
    settings.gateway_port = target.port;
    const std::string where = target.host + ":" + std::to_string(target.port);
    if (server.connectGateway(target.host, target.port)) printOut("[tesvo] Connected to tesvo TcpGateway at " + where);
    else printErr("[tesvo] Warning: initial gateway connect failed for " + where);
    return;
  }
  if (settings.connection_mode == "gateway" || settings.connection_mode == "bidirectional")
    server.connectGateway(settings.tesvo_host, settings.gateway_port);
}

// A found kicad-cli or FreeCAD whose version probe failed (for instance
// crashed) is named once its probe has ended; the ports are open by then.
void reportUnusableTools(const tesvo::EdaRpcServer& server) {
  for (const tesvo::ToolInfo* tool : {&server.probes().kicadTool(), &server.probes().freecadTool()}) {
    if (!tool->unusableReason.empty())
      printErr("[tesvo] Warning: " + tool->path + " is not usable: --version " + tool->unusableReason);
  }
}

// What a user needs to know once the ports are open. Discovery's finding is
// read without waiting for its version probe.
void printStartupLines(const tesvo::EdaRpcServer& server, const tesvo::EdaBridgeSettings& settings, bool headless) {
  tesvo::StartupFacts facts;
  facts.loopbackForLackOfSecret =
      tesvo::chooseListenHost(settings.listen_host, settings.auth_secret).loopbackForLackOfSecret;
  facts.secretSet = !server.authSecret().empty();
  facts.allowedRoot = server.allowedRoot();
  facts.kicadConfigured = server.options().kicad_binary_path;
  std::error_code ignored;
  facts.kicadConfiguredExists = !facts.kicadConfigured.empty() &&
                                std::filesystem::exists(tesvo::platform::pathFromUtf8(facts.kicadConfigured), ignored);
  // Discovery names its built-in stand-ins "builtin:...".
  const auto found = [](const tesvo::ToolInfo& tool) {
    return tool.path.rfind("builtin:", 0) == 0 ? std::string() : tool.path;
  };
  facts.kicadFound = found(server.probes().kicadLocated());
  facts.freecadFound = found(server.probes().freecadLocated());
  facts.headless = headless;
  facts.windows = kWindows;
  for (const std::string& line : tesvo::startupLines(facts)) printOut(line);
}

// Stopping cancels the running calls, and long work looks at its call's
// flag often; should a call still not have ended, the process ends anyway a
// moment later, so a stop request is always honoured within a second.
constexpr auto kStopBound = std::chrono::milliseconds(900);

void armStopWatchdog() {
  try {
    std::thread([] {
      std::this_thread::sleep_for(kStopBound);
      // Calls that ignore their cancellation are abandoned; files are replaced
      // atomically, so none is left half-written.
      std::_Exit(0);
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the stop waits for the calls.
  }
}

#if TESVO_WITH_TRAY
int runTray(int argc, char** argv, tesvo::EdaRpcServer& server, const tesvo::EdaBridgeSettings& settings,
            const std::string& settingsPath, bool gui) {
  auto app = std::make_unique<QApplication>(argc, argv);
  QApplication::setApplicationName(QStringLiteral("tesvo"));
  QApplication::setApplicationDisplayName(QStringLiteral("tesvo"));
  QApplication::setOrganizationName(QStringLiteral("ulbrik"));
  QApplication::setOrganizationDomain(QStringLiteral("ulbrik.com"));
  QApplication::setApplicationVersion(QString::fromStdString(settings.version));
  QApplication::setQuitOnLastWindowClosed(false);

  auto window = std::make_unique<tesvo::EdaTrayWindow>(&server, settings, settingsPath, nullptr);
  int quitPipe[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> quitNotifier;
  if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    quitNotifier = std::make_unique<QSocketNotifier>(quitPipe[0], QSocketNotifier::Read);
    tesvo::EdaTrayWindow* target = window.get();
    QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, target, [target, fd = quitPipe[0]] {
      char drained[16];
      while (::read(fd, drained, sizeof drained) > 0) {
      }
      target->quitFromTray();
    });
    quitPipeWrite.store(quitPipe[1]);
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &action, nullptr);
    // A SIGTERM that came while the window was being built.
    if (quitRequested.load()) QTimer::singleShot(0, target, [target] { target->quitFromTray(); });
  }
  // Without a notification area the window is the only way to reach the program.
  if (tesvo::showWindowAtStart(settings.start_minimized_to_tray, gui, window->hasTrayIcon())) {
    window->showAiQuotasTab();
  }
  const int code = QApplication::exec();
  armStopWatchdog();
  server.stop();
  window.reset();
  quitNotifier.reset();
  app.reset();
  // The pipe stays open: a handler running at this moment may still write to
  // it, and the process ends right after.
  return code;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // The program's own path is read now, before an update can replace the file.
  (void)tesvo::platform::currentExecutablePath();
  selfupdate::removeStaleBackup(std::string());

  const std::vector<std::string> args = processArguments(argc, argv);
  const std::string programName = args.empty() ? std::string("tesvo") : args[0];

  tesvo::FirstPassResult first = tesvo::runFirstPass(args, tesvo::defaultSettingsPath());
  if (first.showUsage) {
    printUsage(programName);
    return 0;
  }
  if (first.showVersion) {
    printOut(tesvo::versionText());
    return 0;
  }
  if (!first.exportPath.empty() || !first.deployDirectory.empty()) {
    const tesvo::RelayPortChoice relay = configuredRelayPort(args, first.settingsPath);
    if (!relay.ok) {
      printErr(relay.errorLine);
      printUsage(programName);
      return 1;
    }
    if (!first.exportPath.empty()) return exportMode(first.exportPath, first.settingsPath, relay.port);
    return deployMode(first.deployDirectory, first.settingsPath, relay.port);
  }
  const std::string settingsPath = first.settingsPath;

  tesvo::EdaBridgeSettings settings;
  std::string ignored;
  tesvo::loadSettingsFile(settingsPath, settings, ignored);
  if (auto secret = tesvo::platform::getEnv("TESVO_EDA_AUTH_SECRET")) settings.auth_secret = *secret;

  tesvo::SecondPassResult second = tesvo::runSecondPass(args, settings);
  if (!second.ok) {
    printErr(second.errorLine);
    printUsage(programName);
    return 1;
  }
  const bool headless = second.headless || !TESVO_WITH_TRAY;
  // Qt would end the process without a screen; nothing is written before.
  if (!headless) {
    if (const auto problem = tesvo::trayDisplayProblem(
            [](const std::string& name) { return tesvo::platform::getEnv(name); }, kWindows, xServerAnswers)) {
      printErr(*problem);
      return 1;
    }
  }

  const tesvo::EdaServerOptions options = tesvo::makeServerOptions(settings);
  installSignalHandlers();

  auto server = std::make_unique<tesvo::EdaRpcServer>(options);
  std::string registerError;
  if (!tesvo::registerToolFamilies(*server, registerError)) {
    printErr("[tesvo] " + registerError);
    return 1;
  }
  // Each family's handler also answers the names of its prefix outside the
  // table (with the family's own error).
  server->setToolHandler("kicad", tesvo::handleKiCadTool);
  server->setToolHandler("easyeda", tesvo::handleEasyEdaTool);
  server->setToolHandler("freecad", tesvo::freecadToolHandler());
  setUpRelayToken(*server, settingsPath);
  std::string startError;
  if (!server->start(startError)) {
    printErr("[tesvo] Failed to start " + startError);
    server.reset();
    return 1;
  }
  // The plugins are stamped with the port the relay listens on (a chosen
  // one when the settings ask for any free port).
  if (settings.auto_deploy_plugins) autoDeploy(settings, settingsPath, server->relayToken(), server->pluginPort());
  // Scripts read this line as it is; what follows it is for people.
  printOut("[tesvo] Listening on " + options.listen_host + ":" + std::to_string(server->rpcPort()) +
           " (AppPluginRelay on 127.0.0.1:" + std::to_string(server->pluginPort()) + ")");
  printStartupLines(*server, settings, headless);

  connectGatewayAtStart(*server, settings, second.connectTarget);

  int code = 0;
  // A build without the tray window runs headless.
  if (headless) {
    // The stop signal is watched from the start; the probes' findings are
    // reported once both have ended (a stop before then ends them).
    bool reported = false;
    while (keepRunning.load()) {
      if (!reported && server->probes().toolProbesEnded()) {
        reportUnusableTools(*server);
        reported = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    armStopWatchdog();
    server->stop();
  } else {
#if TESVO_WITH_TRAY
    code = runTray(argc, argv, *server, settings, settingsPath, second.gui);
#endif
  }
  server.reset();
  return code;
}
