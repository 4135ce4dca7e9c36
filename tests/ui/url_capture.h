#pragma once

// Receives the URLs that QDesktopServices::openUrl would hand to the desktop,
// once installed with QDesktopServices::setUrlHandler.

#include <QObject>
#include <QUrl>

#include <vector>

namespace tesvo::testing_support {

class UrlCapture : public QObject {
  Q_OBJECT

 public:
  std::vector<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

}  // namespace tesvo::testing_support
