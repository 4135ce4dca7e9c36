/*
 * Gives the tray window's panels one set of dark-theme style strings and builds labels, bars,
 * separators and scroll areas that already carry them. The builders create each widget under the
 * parent passed in, so Qt's parent ownership deletes it, and the caller still has to place it in a
 * layout. The two setters at the end serve periodic refreshes: they compare before writing, so an
 * unchanged status costs no repaint.
 */
#include "ui/tray_widgets.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>

namespace tesvo::tray_widgets {

namespace {

// Ends in a semicolon so that monoStyle() can append further declarations directly.
const char* const kMono = "font-family: 'Consolas', 'JetBrains Mono', monospace;";

}  // namespace

// The header's extern declarations give these constants external linkage; without them a
// namespace-level const would be private to this translation unit and the panels would fail to
// link.
const QString kGreenPill = QStringLiteral(
    "background-color: rgba(16, 185, 129, 0.14); color: #10b981; border: 1px solid rgba(16, 185, 129, 0.35); "
    "border-radius: 6px; padding: 2px 8px; font-size: 11px; font-weight: 700;");
const QString kGreyPill = QStringLiteral(
    "background-color: rgba(148, 163, 184, 0.12); color: #94a3b8; border: 1px solid #334155; border-radius: 6px; "
    "padding: 2px 8px; font-size: 11px; font-weight: 700;");
const QString kAmberPill = QStringLiteral(
    "background-color: rgba(245, 158, 11, 0.14); color: #fbbf24; border: 1px solid rgba(245, 158, 11, 0.35); "
    "border-radius: 6px; padding: 2px 8px; font-size: 11px; font-weight: 700;");
const QString kConnectedHeaderPill = QStringLiteral(
    "background-color: rgba(16, 185, 129, 0.14); color: #10b981; border: 1px solid rgba(16, 185, 129, 0.35); "
    "border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 700;");
const QString kOfflineHeaderPill = QStringLiteral(
    "background-color: rgba(239, 68, 68, 0.14); color: #f87171; border: 1px solid rgba(239, 68, 68, 0.40); "
    "border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 700;");
const QString kSkyHeaderPill = QStringLiteral(
    "background-color: rgba(56, 189, 248, 0.12); color: #38bdf8; border: 1px solid rgba(56, 189, 248, 0.35); "
    "border-radius: 10px; padding: 3px 10px; font-size: 11px; font-weight: 700;");
const QString kCardTitle = QStringLiteral("color: #f8fafc; font-size: 14px; font-weight: 800; letter-spacing: 0.3px;");
const QString kCaption = QStringLiteral(
    "color: #64748b; font-size: 10px; font-weight: 700; letter-spacing: 0.5px; border: none; padding: 0;");
const QString kEmptyListNote = QStringLiteral("color: #64748b; font-size: 11px; padding: 2px 0;");
const QString kPrimaryButton = QStringLiteral(
    "QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0284c7, stop:1 #0369a1); color: white; "
    "font-size: 12px; font-weight: 700; border: 1px solid rgba(56, 189, 248, 0.45); border-radius: 8px; padding: 8px "
    "20px; } QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #0369a1, stop:1 #0ea5e9); "
    "border: 1px solid #38bdf8; } QPushButton:pressed { background: #0284c7; } QPushButton:disabled { background: "
    "#111827; color: #64748b; border: 1px solid #1e293b; }");
const QString kSecondaryButton = QStringLiteral(
    "QPushButton { background-color: #0f172a; color: #e2e8f0; border: 1px solid #1e293b; border-radius: 8px; "
    "padding: 8px 18px; } QPushButton:hover { background-color: #1e293b; } QPushButton:pressed { background-color: "
    "#090d16; } QPushButton:disabled { color: #64748b; }");
const QString kFlatToggle = QStringLiteral(
    "QPushButton { background: transparent; border: none; color: #94a3b8; font-size: 12px; font-weight: 700; "
    "text-align: left; padding: 2px 0; } QPushButton:hover { color: #00f2fe; }");

// The format is set before the text because a label's default mode guesses, and a device name or
// path containing "<b>" would be rendered as markup. An empty style leaves the label to the
// window's own style sheet.
QLabel* plainLabel(const QString& text, QWidget* parent, const QString& style) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  if (!style.isEmpty()) label->setStyleSheet(style);
  return label;
}

// The clamp matters because QProgressBar ignores a value outside its range: 130 would leave the
// bar empty, while here it shows as 100.
QProgressBar* makeBar(QWidget* parent, int value, int height, const QString& style) {
  auto* bar = new QProgressBar(parent);
  bar->setRange(0, 100);
  bar->setValue(std::clamp(value, 0, 100));
  bar->setTextVisible(false);
  bar->setFixedHeight(height);
  bar->setStyleSheet(style);
  return bar;
}

QString thinBarStyle(const QString& colour) {
  return QStringLiteral(
             "QProgressBar { border: none; border-radius: 2px; background-color: rgba(255, 255, 255, 0.07); "
             "min-height: 5px; max-height: 5px; } QProgressBar::chunk { background-color: %1; border-radius: 2px; }")
      .arg(colour);
}

// The rest must be bare declarations such as "color: #fff;", since a selector with braces cannot
// follow them in the same sheet.
QString monoStyle(const QString& rest) { return QLatin1String(kMono) + QLatin1Char(' ') + rest; }

QFrame* separator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setStyleSheet(QStringLiteral("background-color: rgba(255, 255, 255, 0.06); border: none;"));
  line->setFixedHeight(1);
  return line;
}

// Assigning a style sheet makes Qt parse it and restyle the widget even when the text is the same,
// hence the comparison. A null widget is skipped.
void setStyleIfChanged(QWidget* widget, const QString& style) {
  if (widget != nullptr && widget->styleSheet() != style) widget->setStyleSheet(style);
}

void setTextIfChanged(QLabel* label, const QString& text) {
  if (label != nullptr && label->text() != text) label->setText(text);
}

// The content widget is handed back empty through the reference, for the caller to lay out; the
// scroll area owns it. The object names are looked up by id in the window's style sheet, so the
// prefix "settings" must match "#settingsScroll", "#settingsViewport" and "#settingsScrollContent"
// there.
QScrollArea* makeScrollArea(QWidget* parent, const QString& prefix, QWidget*& content) {
  auto* scroll = new QScrollArea(parent);
  scroll->setObjectName(prefix + QStringLiteral("Scroll"));
  // Lets the content follow the viewport's width, which word-wrapped labels need in order to wrap
  // instead of scrolling sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->viewport()->setObjectName(prefix + QStringLiteral("Viewport"));
  scroll->viewport()->setAutoFillBackground(false);
  content = new QWidget(scroll);
  content->setObjectName(prefix + QStringLiteral("ScrollContent"));
  scroll->setWidget(content);
  return scroll;
}

}  // namespace tesvo::tray_widgets
