#pragma once

// The software update dialog: shows an update state (phase badge, versions,
// status line, package details, progress, release notes) and forwards its
// buttons to the update controller or to the check callback of the tray
// window. It keeps no update state of its own.

#include <QDialog>

#include <functional>
#include <string>

#include "core/settings.h"
#include "selfupdate/controller.h"
#include "selfupdate/update_state.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace tesvo {

class TesvoSelfUpdateDialog : public QDialog {
 public:
  // Ends with applyState(*state). The controller is not owned.
  TesvoSelfUpdateDialog(selfupdate::SelfUpdateController* controller, const EdaBridgeSettings& settings,
                        const selfupdate::UpdateState* state, std::function<void()> onCheck, QWidget* parent);
  ~TesvoSelfUpdateDialog() override;
  TesvoSelfUpdateDialog(const TesvoSelfUpdateDialog&) = delete;
  TesvoSelfUpdateDialog& operator=(const TesvoSelfUpdateDialog&) = delete;

  // Renders a state: texts, styles, values, visibility and enabled states only.
  void applyState(const selfupdate::UpdateState& state);
  // The controller the buttons act on; null makes them do nothing.
  void setController(selfupdate::SelfUpdateController* controller) { controller_ = controller; }

 private:
  selfupdate::SelfUpdateController* controller_;
  std::string installedVersion_;
  std::function<void()> onCheck_;
  QLabel* phaseBadge_ = nullptr;
  QLabel* installedLabel_ = nullptr;
  QLabel* latestLabel_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QLabel* packageLabel_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* progressLabel_ = nullptr;
  QPlainTextEdit* releaseNotesEdit_ = nullptr;
  QPushButton* checkButton_ = nullptr;
  QPushButton* installButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  QPushButton* closeButton_ = nullptr;
};

}  // namespace tesvo
