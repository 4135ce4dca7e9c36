#pragma once

// Styles and small widget builders shared by the tray window's panels
// (tray_window.cpp and the tray_*.cpp file of each panel).

#include <QString>

class QFrame;
class QLabel;
class QProgressBar;
class QScrollArea;
class QWidget;

namespace tesvo::tray_widgets {

extern const QString kGreenPill;
extern const QString kGreyPill;
extern const QString kAmberPill;
extern const QString kConnectedHeaderPill;
extern const QString kOfflineHeaderPill;
extern const QString kSkyHeaderPill;
extern const QString kCardTitle;
extern const QString kCaption;
extern const QString kEmptyListNote;
extern const QString kPrimaryButton;
extern const QString kSecondaryButton;
extern const QString kFlatToggle;

// A label that shows its text as typed, never as markup.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& style = QString());
QProgressBar* makeBar(QWidget* parent, int value, int height, const QString& style);
QString thinBarStyle(const QString& colour);
// The monospace font rule followed by `rest`.
QString monoStyle(const QString& rest);
QFrame* separator(QWidget* parent);
void setStyleIfChanged(QWidget* widget, const QString& style);
void setTextIfChanged(QLabel* label, const QString& text);
// A frameless scroll area whose scroll area, viewport and content widget are
// named prefix + "Scroll", "Viewport" and "ScrollContent".
QScrollArea* makeScrollArea(QWidget* parent, const QString& prefix, QWidget*& content);

}  // namespace tesvo::tray_widgets
