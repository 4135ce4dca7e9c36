/*
 * Builds the two settings cards and moves values between their widgets, the settings_ record, the
 * running server and the settings file. Loading copies the record into the widgets; an edit
 * travels the other way, from widgets to record, then to the server and tray actions, and last to
 * the file. Some toggles save at once, while applyAndSaveSettings also handles launch at login and
 * the gateway link and reports the outcome. The syncingWidgets_ flag marks changes made by code,
 * so they are not taken for edits. Both cards must exist before loading or collecting, because the
 * widget pointers are used unchecked.
 */
#include "ui/tray_window.h"

// The settings form of the "EDA/CAD" tab: the option toggles and the
// connection fields, between the widgets, the settings record, the server
// and the settings file.

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include <string>

#include "bridge/server/rpc_server.h"
#include "platform/autostart.h"
#include "ui/tray_widgets.h"

namespace tesvo {

using namespace tray_widgets;

// ---- settings form ------------------------------------------------------------

QFrame* EdaTrayWindow::buildTogglesCard() {
  // makeCard receives this pointer by reference and must set it to the card's layout, since the
  // grid is added through it below.
  QVBoxLayout* tg = nullptr;
  QFrame* togglesCard =
      makeCard(QStringLiteral("togglesCard"), QStringLiteral("✦  Persisted Bridge & System Tray Options"), 10, tg);
  auto* checks = new QGridLayout();
  auto check = [&](const QString& text, const char* name, int row, int col, int span = 1) {
    auto* box = new QCheckBox(escapeMnemonic(text), togglesCard);
    box->setObjectName(QLatin1String(name));
    checks->addWidget(box, row, col, 1, span);
    return box;
  };
  enableEasyEdaCheck_ = check(QStringLiteral("Enable EasyEDA Pro Bridge"), "enableEasyEdaCheck", 0, 0);
  enableKiCadCheck_ = check(QStringLiteral("Enable KiCad Bridge"), "enableKiCadCheck", 0, 1);
  enableFreeCadCheck_ = check(QStringLiteral("Enable FreeCAD Bridge"), "enableFreeCadCheck", 1, 0);
  // Connected before any settings are loaded, so the setChecked calls in loadSettingsIntoWidgets
  // also fire these handlers; syncingWidgets_ is what stops them from saving.
  for (QCheckBox* box : {enableEasyEdaCheck_, enableKiCadCheck_, enableFreeCadCheck_}) {
    connect(box, &QCheckBox::toggled, this, [this] { autosaveSettings(); });
  }
  // This box and the next two get no autosave handler here. Their state still reaches the file
  // with the next autosave or apply, because collecting reads every box on the card.
  autoDeployCheck_ = check(QStringLiteral("Auto-deploy companion plugins on startup"), "autoDeployCheck", 1, 1);
  startMinimizedCheck_ = check(QStringLiteral("Start minimized to Windows System Tray"), "startMinimizedCheck", 2, 0);
  launchAtLoginCheck_ = check(QStringLiteral("Launch automatically at Windows login"), "launchAtLoginCheck", 2, 1);
  autoCheckUpdatesCheck_ =
      check(QStringLiteral("Auto-check for app updates (every 6h)"), "chkAutoCheckUpdates", 3, 0, 2);
  connect(autoCheckUpdatesCheck_, &QCheckBox::toggled, this, [this] { autosaveSettings(); });
  tg->addLayout(checks);
  return togglesCard;
}

QFrame* EdaTrayWindow::buildConnectionCard() {
  QVBoxLayout* cn = nullptr;
  QFrame* connCard =
      makeCard(QStringLiteral("connCard"), QStringLiteral("✦  tesvo Server & Bridge Connection Settings"), 10, cn);
  auto* form = new QGridLayout();
  form->addWidget(plainLabel(QStringLiteral("tesvo Host:"), connCard), 0, 0);
  hostEdit_ = new QLineEdit(connCard);
  hostEdit_->setObjectName(QStringLiteral("hostEdit"));
  form->addWidget(hostEdit_, 0, 1);
  form->addWidget(plainLabel(QStringLiteral("Web Port:"), connCard), 0, 2);
  webPortSpin_ = new QSpinBox(connCard);
  webPortSpin_->setObjectName(QStringLiteral("webPortSpin"));
  // The range has to be set before a port is loaded: a new QSpinBox stops at 99, so 8080 would be
  // clamped to 99. A stored 0 is raised to 1 by this range.
  webPortSpin_->setRange(1, 65535);
  form->addWidget(webPortSpin_, 0, 3);
  form->addWidget(plainLabel(QStringLiteral("Gateway Port:"), connCard), 1, 0);
  gatewayPortSpin_ = new QSpinBox(connCard);
  gatewayPortSpin_->setObjectName(QStringLiteral("gatewayPortSpin"));
  gatewayPortSpin_->setRange(1, 65535);
  form->addWidget(gatewayPortSpin_, 1, 1);
  form->addWidget(plainLabel(QStringLiteral("Auth Secret:"), connCard), 1, 2);
  authSecretEdit_ = new QLineEdit(connCard);
  authSecretEdit_->setObjectName(QStringLiteral("authSecretEdit"));
  // Characters are readable while the field is being edited and masked otherwise.
  authSecretEdit_->setEchoMode(QLineEdit::PasswordEchoOnEdit);
  form->addWidget(authSecretEdit_, 1, 3);
  form->setColumnStretch(1, 1);
  form->setColumnStretch(3, 1);
  cn->addLayout(form);
  return connCard;
}

// ---- settings into the widgets and the server ---------------------------------

void EdaTrayWindow::loadSettingsIntoWidgets() {
  // Without the flag, the first box that changes would start an autosave halfway through. With
  // both EasyEDA and KiCad stored as enabled, checking the EasyEDA box would collect the still
  // unchecked KiCad box and overwrite its stored true with false.
  syncingWidgets_ = true;
  enableEasyEdaCheck_->setChecked(settings_.enable_easyeda);
  enableKiCadCheck_->setChecked(settings_.enable_kicad);
  enableFreeCadCheck_->setChecked(settings_.enable_freecad);
  autoDeployCheck_->setChecked(settings_.auto_deploy_plugins);
  startMinimizedCheck_->setChecked(settings_.start_minimized_to_tray);
  launchAtLoginCheck_->setChecked(settings_.launch_at_login);
  autoCheckUpdatesCheck_->setChecked(settings_.auto_check_updates);
  hostEdit_->setText(QString::fromStdString(settings_.tesvo_host));
  webPortSpin_->setValue(settings_.tesvo_web_port);
  gatewayPortSpin_->setValue(settings_.gateway_port);
  authSecretEdit_->setText(QString::fromStdString(settings_.auth_secret));
  syncingWidgets_ = false;
}

// Pushes settings_ into the running parts and never reads the form, so callers collect first.
// Without a server the first block is skipped, but the update timer and tray actions are still
// brought in line.
void EdaTrayWindow::applyRuntimeSettings() {
  if (server_ != nullptr) {
    server_->setBridgeEnabled("easyeda", settings_.enable_easyeda);
    server_->setBridgeEnabled("kicad", settings_.enable_kicad);
    server_->setBridgeEnabled("freecad", settings_.enable_freecad);
    server_->setExportsDisallowed(settings_.disallow_exports);
    server_->setAllowedRoot(settings_.allowed_root);
    // A changed secret guards the main port and gateway calls once applied.
    if (server_->authSecret() != settings_.auth_secret) server_->setAuthSecret(settings_.auth_secret);
  }
  configureUpdateCheckTimer();
  // setChecked emits toggled when the state changes. The flag makes autosaveSettings return at
  // once if such a signal leads back to it while an autosave is already running.
  syncingWidgets_ = true;
  if (trayEasyEdaAction_ != nullptr) trayEasyEdaAction_->setChecked(settings_.enable_easyeda);
  if (trayKiCadAction_ != nullptr) trayKiCadAction_->setChecked(settings_.enable_kicad);
  if (trayFreeCadAction_ != nullptr) trayFreeCadAction_->setChecked(settings_.enable_freecad);
  syncingWidgets_ = false;
}

void EdaTrayWindow::collectSettingsFromWidgets() {
  settings_.enable_easyeda = enableEasyEdaCheck_->isChecked();
  settings_.enable_kicad = enableKiCadCheck_->isChecked();
  settings_.enable_freecad = enableFreeCadCheck_->isChecked();
  settings_.auto_deploy_plugins = autoDeployCheck_->isChecked();
  settings_.start_minimized_to_tray = startMinimizedCheck_->isChecked();
  settings_.launch_at_login = launchAtLoginCheck_->isChecked();
  settings_.auto_check_updates = autoCheckUpdatesCheck_->isChecked();
  // A blank host falls back to loopback: "  " trims to an empty string and is stored as 127.0.0.1.
  // The secret below is not trimmed, so spaces in it count.
  const QString host = hostEdit_->text().trimmed();
  settings_.tesvo_host = host.isEmpty() ? std::string("127.0.0.1") : host.toStdString();
  settings_.tesvo_web_port = webPortSpin_->value();
  settings_.gateway_port = gatewayPortSpin_->value();
  settings_.auth_secret = authSecretEdit_->text().toStdString();
  // connection_mode, listen_host, the two ports, the export lock and the
  // sandbox root have no widget: they keep what the file or command line set.
}

// Collecting comes first because both the server update and the file are fed from settings_.
// Unlike applyAndSaveSettings, this path leaves the gateway link and the login registration alone.
void EdaTrayWindow::autosaveSettings() {
  if (syncingWidgets_) return;
  collectSettingsFromWidgets();
  applyRuntimeSettings();
  std::string error;
  saveSettingsFile(configPath_, settings_, error);  // failures of the autosave are not shown
  refreshBridgeStatus();
}

int EdaTrayWindow::setLaunchAtLogin(bool enabled) { return platform::setLaunchAtLogin(enabled); }

void EdaTrayWindow::applyAndSaveSettings() {
  collectSettingsFromWidgets();
  applyRuntimeSettings();
  setLaunchAtLogin(settings_.launch_at_login);
  if (server_ != nullptr) {
    // The link is touched only when it disagrees with the mode. Mode "gateway" while disconnected
    // connects, any mode other than these two while connected disconnects, and otherwise neither
    // call is made.
    const bool wanted = settings_.connection_mode == "gateway" || settings_.connection_mode == "bidirectional";
    if (wanted && !server_->gatewayConnected()) {
      server_->connectGateway(settings_.tesvo_host, settings_.gateway_port);
    } else if (!wanted && server_->gatewayConnected()) {
      server_->disconnectGateway();
    }
  }
  std::string error;
  // The new values are already live by now, so a failed write shows the error text but does not
  // roll back the server or settings_.
  if (saveSettingsFile(configPath_, settings_, error)) {
    configStatusLabel_->setText(QStringLiteral("Saved settings to %1").arg(QString::fromStdString(configPath_)));
    configStatusLabel_->setStyleSheet(QStringLiteral("color: #10b981; font-size: 11px;"));
  } else {
    configStatusLabel_->setText(QStringLiteral("Error saving settings: %1").arg(QString::fromStdString(error)));
    configStatusLabel_->setStyleSheet(QStringLiteral("color: #ff4d4f; font-size: 11px;"));
  }
  refreshBridgeStatus();
  refreshQuotaStatus(false);
}

}  // namespace tesvo
