/*
 * Builds the modal update window once and then redraws it from whole states. The constructor
 * creates the widgets with placeholder texts, connects the buttons and ends in applyState, which
 * takes its texts and flags from updateDialogView. Check, install and cancel presses change no
 * text here: they call the check callback or the controller, and the window shows the outcome at
 * the next applyState. Widgets are touched without locks, so this code belongs on the GUI thread.
 */
#include "ui/update_dialog.h"

#include <QColor>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "ui/tray_window.h"
#include "ui/update_view.h"

namespace tesvo {

namespace {

// Every label shows its text as typed: versions, messages and digests come
// from the release catalog and the network.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& style) {
  auto* label = new QLabel(parent);
  // QLabel by default detects rich text, so a catalog message holding HTML tags would be rendered
  // as markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setStyleSheet(style);
  return label;
}

// Shared by the check, cancel and close buttons, so an edit here restyles the three together.
// QStringLiteral needs no QApplication, which matters because this is built during static
// initialisation.
const QString kPlainButton = QStringLiteral(
    "QPushButton { background-color: #0f172a; color: #e2e8f0; border: 1px solid #1e293b; border-radius: 8px; "
    "font-weight: 600; font-size: 12px; padding: 8px 18px; } QPushButton:hover { background-color: #1e293b; "
    "border-color: #334155; color: #ffffff; } QPushButton:pressed { background-color: #090d16; }");

void setTextIfChanged(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

// setStyleSheet parses the sheet and polishes the widget again even for an identical string, which
// costs far more than this comparison.
void setStyleIfChanged(QWidget* widget, const QString& style) {
  if (widget->styleSheet() != style) widget->setStyleSheet(style);
}

}  // namespace

// The settings are read for the version alone, which is copied. The controller pointer is kept, so
// it must stay valid until setController replaces it or the dialog is gone; it may be null.
TesvoSelfUpdateDialog::TesvoSelfUpdateDialog(selfupdate::SelfUpdateController* controller,
                                             const EdaBridgeSettings& settings, const selfupdate::UpdateState* state,
                                             std::function<void()> onCheck, QWidget* parent)
    : QDialog(parent), controller_(controller), installedVersion_(settings.version), onCheck_(std::move(onCheck)) {
  setObjectName(QStringLiteral("tesvoSelfUpdateDialog"));
  setWindowTitle(QStringLiteral("tesvo — Software Update"));
  setModal(true);
  setMinimumSize(520, 420);
  resize(540, 450);
  // Set on the dialog, these rules cascade to the child widgets. A label's own style sheet takes
  // precedence over the QLabel rule, which is how the texts below get their colours.
  setStyleSheet(QStringLiteral(
      "QDialog { background-color: #0a0e17; color: #e2e8f0; font-family: 'Segoe UI', -apple-system, sans-serif; } "
      "QLabel { color: #e2e8f0; background: transparent; } QPlainTextEdit { background-color: #090d16; color: "
      "#cbd5e1; border: 1px solid #1e293b; border-radius: 8px; padding: 8px; font-family: 'Consolas', 'JetBrains "
      "Mono', monospace; font-size: 11px; }"));

  auto* main = new QVBoxLayout(this);
  main->setContentsMargins(16, 14, 16, 14);
  main->setSpacing(10);

  auto* header = new QHBoxLayout();
  header->setSpacing(10);
  auto* logo = new QLabel(this);
  logo->setPixmap(paintAppIcon(26, false, QColor()));
  logo->setFixedSize(26, 26);
  header->addWidget(logo);
  header->addWidget(plainLabel(QStringLiteral("tesvo Desktop Self-Update"), this,
                               QStringLiteral("color: #f8fafc; font-size: 16px; font-weight: 800;")));
  header->addStretch(1);
  phaseBadge_ = plainLabel(QStringLiteral("IDLE"), this, QString());
  phaseBadge_->setObjectName(QStringLiteral("lblUpdatePhaseBadge"));
  header->addWidget(phaseBadge_);
  main->addLayout(header);

  auto* card = new QFrame(this);
  card->setObjectName(QStringLiteral("updateSummaryCard"));
  // The id selector confines background and border to the frame. A bare declaration would cascade
  // to the labels inside the card and draw a border round them as well.
  card->setStyleSheet(QStringLiteral(
      "#updateSummaryCard { background-color: #0b1120; border: 1px solid #1e293b; border-radius: 10px; }"));
  auto* summary = new QVBoxLayout(card);
  summary->setContentsMargins(12, 10, 12, 10);
  summary->setSpacing(6);
  auto* versions = new QHBoxLayout();
  installedLabel_ = plainLabel(QStringLiteral("Installed: v%1").arg(QString::fromStdString(installedVersion_)), card,
                               QStringLiteral("color: #94a3b8; font-family: 'Consolas', monospace; font-size: 12px; "
                                              "font-weight: 700;"));
  versions->addWidget(installedLabel_);
  versions->addStretch(1);
  latestLabel_ = plainLabel(QStringLiteral("Latest: --"), card,
                            QStringLiteral("color: #00f2fe; font-family: 'Consolas', monospace; font-size: 12px; "
                                           "font-weight: 800;"));
  latestLabel_->setObjectName(QStringLiteral("lblUpdateLatestVer"));
  versions->addWidget(latestLabel_);
  summary->addLayout(versions);
  statusLabel_ = plainLabel(QStringLiteral("Ready to check for updates."), card,
                            QStringLiteral("color: #f8fafc; font-size: 12px; font-weight: 600;"));
  statusLabel_->setObjectName(QStringLiteral("lblUpdateStatusMsg"));
  // An error state can put a long message here; without wrapping it would push the dialog wider.
  statusLabel_->setWordWrap(true);
  summary->addWidget(statusLabel_);
  packageLabel_ = plainLabel(QStringLiteral("Package: tesvo-setup.exe  \u00b7  Mode: installer (--silent)"), card,
                             QStringLiteral("color: #64748b; font-family: 'Consolas', monospace; font-size: 11px;"));
  packageLabel_->setObjectName(QStringLiteral("lblUpdatePkgDetails"));
  packageLabel_->setWordWrap(true);
  summary->addWidget(packageLabel_);
  progressBar_ = new QProgressBar(card);
  progressBar_->setObjectName(QStringLiteral("prgUpdateDialogDownload"));
  // Matches the 0 to 100 that updateDialogView produces. QProgressBar ignores a value outside its
  // range, so narrowing the range would leave the bar standing still.
  progressBar_->setRange(0, 100);
  progressBar_->setValue(0);
  progressBar_->setTextVisible(false);
  progressBar_->setFixedHeight(8);
  progressBar_->setStyleSheet(QStringLiteral(
      "QProgressBar { border: 1px solid #1e293b; border-radius: 4px; background-color: #090d16; min-height: 8px; "
      "max-height: 8px; } QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0284c7, "
      "stop:1 #00f2fe); border-radius: 3px; }"));
  progressBar_->hide();
  summary->addWidget(progressBar_);
  progressLabel_ = plainLabel(QString(), card,
                              QStringLiteral("color: #38bdf8; font-family: 'Consolas', monospace; font-size: 11px;"));
  progressLabel_->hide();
  summary->addWidget(progressLabel_);
  main->addWidget(card);

  main->addWidget(
      plainLabel(QStringLiteral("RELEASE NOTES"), this,
                 QStringLiteral("color: #94a3b8; font-size: 11px; font-weight: 700; letter-spacing: 0.5px;")));
  releaseNotesEdit_ = new QPlainTextEdit(this);
  releaseNotesEdit_->setObjectName(QStringLiteral("txtUpdateReleaseNotes"));
  releaseNotesEdit_->setReadOnly(true);
  main->addWidget(releaseNotesEdit_, 1);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(8);
  // Buttons join the row in call order, so the order of the calls below is the order on screen,
  // with the stretch pushing Close to the right edge.
  auto button = [this, buttons](const QString& text, const char* name, const QString& style) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(QLatin1String(name));
    b->setStyleSheet(style);
    buttons->addWidget(b);
    return b;
  };
  checkButton_ = button(QStringLiteral("Check for Updates"), "btnDialogCheckUpdates", kPlainButton);
  // In button text a single ampersand marks a shortcut letter, so it is doubled to show one.
  installButton_ = button(QStringLiteral("Download && Install Update"), "btnDialogInstallUpdate",
                          QStringLiteral("QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 "
                                         "#0284c7, stop:1 #0369a1); color: #ffffff; border: 1px solid rgba(56, 189, "
                                         "248, 0.45); border-radius: 8px; font-weight: 700; font-size: 12px; padding: "
                                         "8px 20px; } QPushButton:hover { background: qlineargradient(x1:0, y1:0, "
                                         "x2:1, y2:0, stop:0 #0369a1, stop:1 #0ea5e9); border-color: #38bdf8; } "
                                         "QPushButton:pressed { background: #0284c7; }"));
  cancelButton_ = button(QStringLiteral("Cancel Download"), "btnDialogCancelUpdate", kPlainButton);
  buttons->addStretch(1);
  closeButton_ = button(QStringLiteral("Close"), "btnDialogCloseUpdate", kPlainButton);
  main->addLayout(buttons);

  connect(checkButton_, &QPushButton::clicked, this, [this] {
    if (onCheck_) onCheck_();
  });
  // controller_ is read at the click, not when connecting, so a controller passed to setController
  // later is the one used.
  connect(installButton_, &QPushButton::clicked, this, [this] {
    if (controller_ != nullptr) controller_->downloadAndInstall(nullptr);
  });
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    if (controller_ != nullptr) controller_->cancel();
  });
  // Hiding keeps the dialog and its widgets alive: applyState still works on them, and this button
  // does not cancel a running download.
  connect(closeButton_, &QPushButton::clicked, this, [this] { hide(); });

  // Must come last, since applyState dereferences the widget pointers without testing them. A null
  // state is drawn as a default-constructed one.
  applyState(state != nullptr ? *state : selfupdate::UpdateState{});
}

TesvoSelfUpdateDialog::~TesvoSelfUpdateDialog() = default;

// The view is worked out in full first and then copied widget by widget. No decision about a phase
// is taken here, so the display of a new phase is defined in updateDialogView.
void TesvoSelfUpdateDialog::applyState(const selfupdate::UpdateState& state) {
  const UpdateDialogView view = updateDialogView(state, installedVersion_);
  setTextIfChanged(phaseBadge_, view.badgeText);
  setStyleIfChanged(phaseBadge_, view.badgeStyle);
  setTextIfChanged(latestLabel_, view.latestText);
  setTextIfChanged(statusLabel_, view.statusText);
  setStyleIfChanged(statusLabel_, view.statusStyle);
  setTextIfChanged(packageLabel_, view.packageText);
  // setPlainText resets cursor, selection and scroll position, so rewriting equal notes on
  // progress reports would throw a reader back to the top.
  if (releaseNotesEdit_->toPlainText() != view.releaseNotes) releaseNotesEdit_->setPlainText(view.releaseNotes);
  if (view.progressVisible) {
    progressBar_->setValue(view.progressValue);
    setTextIfChanged(progressLabel_, view.progressText);
  }
  progressBar_->setVisible(view.progressVisible);
  progressLabel_->setVisible(view.progressVisible);
  checkButton_->setEnabled(view.checkEnabled);
  installButton_->setVisible(view.installVisible);
  // A hidden button is disabled too, so it does not react to a programmatic click either.
  installButton_->setEnabled(view.installVisible);
  if (installButton_->text() != view.installText) installButton_->setText(view.installText);
  cancelButton_->setVisible(view.cancelVisible);
}

}  // namespace tesvo
