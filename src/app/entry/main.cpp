#if TESVO_WITH_TRAY
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#endif
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/command_line.h"
#include "core/server_options.h"
#include "core/settings.h"
#include "bridge/easyeda/easyeda_tool_handler.h"
#include "bridge/freecad/freecad_tool_handler.h"
#include "bridge/kicad/kicad_tool_handler.h"
#include "bridge/server/relay_token.h"
#include "bridge/server/rpc_server.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "plugins/companion_plugins.h"
#ifndef _WIN32
#include "selfupdate/stale_backup.h"
#endif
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
int configuredRelayPort(const std::vector<std::string>& args, const std::string& settingsPath) {
  tesvo::EdaBridgeSettings settings;
  std::string ignored;
  tesvo::loadSettingsFile(settingsPath, settings, ignored);
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--plugin-port") settings.plugin_port = tesvo::parsePortValue(args[++i]);
  }
  return settings.plugin_port;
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
  if (loadRelayToken(settingsPath, token, error))
    server.setRelayToken(token);
  else
    printErr("[tesvo] Warning: companion plugins cannot register: " + error);
}

void connectGatewayAtStart(tesvo::EdaRpcServer& server, tesvo::EdaBridgeSettings& settings,
                           const std::string& connectTarget) {
  if (!connectTarget.empty()) {
    tesvo::GatewayTarget target = tesvo::splitConnectTarget(connectTarget, settings.gateway_port);
    settings.tesvo_host = target.host;
    settings.gateway_port = target.port;
    const std::string where = target.host + ":" + std::to_string(target.port);
    if (server.connectGateway(target.host, target.port))
      printOut("[tesvo] Connected to tesvo TcpGateway at " + where);
    else
      printErr("[tesvo] Warning: initial gateway connect failed for " + where);
    return;
  }
  if (settings.connection_mode == "gateway" || settings.connection_mode == "bidirectional")
    server.connectGateway(settings.tesvo_host, settings.gateway_port);
}

// A found kicad-cli or FreeCAD whose version probe failed (for instance
// crashed) is named once its probe has ended; the ports are open by then.
void reportUnusableTools(const tesvo::EdaRpcServer& server) {
  for (const tesvo::ToolInfo* tool : {&server.kicadTool(), &server.freecadTool()}) {
    if (!tool->unusableReason.empty())
      printErr("[tesvo] Warning: " + tool->path + " is not usable: --version " + tool->unusableReason);
  }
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
#ifndef _WIN32
  selfupdate::removeStaleBackup(std::string());
#endif

  const std::vector<std::string> args(argv, argv + argc);
  const std::string programName = args.empty() ? std::string("tesvo") : args[0];

  tesvo::FirstPassResult first = tesvo::runFirstPass(args, tesvo::defaultSettingsPath());
  if (first.showUsage) {
    printUsage(programName);
    return 0;
  }
  if (!first.exportPath.empty())
    return exportMode(first.exportPath, first.settingsPath, configuredRelayPort(args, first.settingsPath));
  if (!first.deployDirectory.empty())
    return deployMode(first.deployDirectory, first.settingsPath, configuredRelayPort(args, first.settingsPath));
  const std::string settingsPath = first.settingsPath;

  tesvo::EdaBridgeSettings settings;
  std::string ignored;
  tesvo::loadSettingsFile(settingsPath, settings, ignored);
  if (auto secret = tesvo::platform::getEnv("TESVO_EDA_AUTH_SECRET")) settings.auth_secret = *secret;

  tesvo::SecondPassResult second = tesvo::runSecondPass(args, settings);
  if (!second.ok) {
    printErr("Unknown argument: " + second.unknownArgument);
    printUsage(programName);
    return 1;
  }

  const tesvo::EdaServerOptions options = tesvo::makeServerOptions(settings);
  installSignalHandlers();

  auto server = std::make_unique<tesvo::EdaRpcServer>(options);
  server->setToolHandler("kicad", tesvo::handleKiCadTool);
  server->setToolHandler("easyeda", tesvo::handleEasyEdaTool);
  server->setToolHandler("freecad", tesvo::handleFreeCadTool);
  setUpRelayToken(*server, settingsPath);
  if (!server->start()) {
    printErr("[tesvo] Failed to start RPC server on " + options.listen_host + ":" + std::to_string(options.rpc_port) +
             " or plugin relay on 127.0.0.1:" + std::to_string(options.plugin_port));
    server.reset();
    return 1;
  }
  // The plugins are stamped with the port the relay listens on (a chosen
  // one when the settings ask for any free port).
  if (settings.auto_deploy_plugins) autoDeploy(settings, settingsPath, server->relayToken(), server->pluginPort());
  printOut("[tesvo] Listening on " + options.listen_host + ":" + std::to_string(server->rpcPort()) +
           " (AppPluginRelay on 127.0.0.1:" + std::to_string(server->pluginPort()) + ")");

  connectGatewayAtStart(*server, settings, second.connectTarget);

  int code = 0;
  // A build without the tray window runs headless.
  if (second.headless || !TESVO_WITH_TRAY) {
    // The stop signal is watched from the start; the probes' findings are
    // reported once both have ended (a stop before then ends them).
    bool reported = false;
    while (keepRunning.load()) {
      if (!reported && server->toolProbesEnded()) {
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
