// Screenshots from a real X server (run by tests/support/with_xvfb.sh): the
// update banner while downloading and the update dialog with a release and
// with an error, taken from the screen, written to the test's scratch folder
// and checked to be images of the window's size with something drawn on them.
// With TESVO_UI_SCREENSHOT_DIR set they are kept there for review by eye.

#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QSet>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "ui/tray_window.h"
#include "ui/update_dialog.h"
#include "ui/ui_test_support.h"

namespace tesvo {
namespace {

using selfupdate::UpdatePhase;
using selfupdate::UpdateState;
using testing_support::pumpUntil;

constexpr std::int64_t kMiB = 1048576;

UpdateState releaseState(UpdatePhase phase) {
  UpdateState st;
  st.phase = phase;
  st.manifest.versionName = "1.4.0";
  st.manifest.versionCode = 10400;
  st.manifest.packageUrl = "https://updates.example/software/pkg/tesvo-setup.exe";
  st.manifest.sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  st.manifest.sizeBytes = 10 * kMiB;
  st.manifest.installerArgs = "--silent";
  st.manifest.releaseNotes = "What is new in 1.4.0:\n- faster routing\n- KiCad 9 footprints";
  st.bytesReceived = 4 * kMiB;
  st.bytesTotal = 10 * kMiB;
  return st;
}

int distinctColours(const QImage& image, const QRect& area) {
  QSet<QRgb> colours;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) colours.insert(image.pixel(x, y));
  }
  return static_cast<int>(colours.size());
}

class UpdateScreens : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::testApp();
    ASSERT_EQ(QGuiApplication::platformName().toStdString(), "xcb") << "run through tests/support/with_xvfb.sh";
  }

  // The window's pixels as the X server has them, saved as name.png and read
  // back from the file.
  QImage shoot(QWidget& widget, const char* name) {
    EXPECT_TRUE(pumpUntil([&] { return widget.windowHandle() != nullptr && widget.windowHandle()->isExposed(); }));
    pumpUntil([] { return false; }, 500);  // let it paint
    const QPixmap pixmap = widget.screen()->grabWindow(widget.winId());
    const std::string path = scratch_.file(std::string(name) + ".png");
    EXPECT_TRUE(pixmap.save(QString::fromStdString(path), "PNG")) << path;
    if (const char* keep = std::getenv("TESVO_UI_SCREENSHOT_DIR")) {
      std::error_code ec;
      std::filesystem::copy_file(path, std::string(keep) + "/" + name + ".png",
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    QImage image(QString::fromStdString(path));
    EXPECT_FALSE(image.isNull()) << name;
    EXPECT_EQ(image.size(), widget.size() * widget.devicePixelRatio()) << name;
    if (!image.isNull()) {
      EXPECT_GT(distinctColours(image, image.rect()), 16) << name;
    }
    return image;
  }

  tesvo::testing::TempDir scratch_;
  testing_support::StatusFixtureServer status_{"{}"};
  testing_support::FakeUpdateSite site_;
};

TEST_F(UpdateScreens, BannerWhileDownloadingAndTheDialogWithAReleaseAndAnError) {
  EdaBridgeSettings settings;
  settings.auto_check_updates = false;
  settings.tesvo_host = "127.0.0.1";
  settings.tesvo_web_port = status_.port();
  EdaTrayWindow window(nullptr, settings, scratch_.file("settings.json"));
  window.setSelfUpdateController(site_.controller());
  window.move(0, 0);
  window.showAiQuotasTab();

  window.onUpdateStateChanged(releaseState(UpdatePhase::Downloading));
  auto* banner = window.findChild<QWidget*>(QStringLiteral("updateBannerFrame"));
  ASSERT_TRUE(banner->isVisible());
  const QImage downloading = shoot(window, "update_banner_downloading");
  if (!downloading.isNull()) {
    // The banner's own strip holds its text, its bar and its button.
    const QRect strip(banner->mapTo(&window, QPoint(0, 0)), banner->size());
    EXPECT_GT(distinctColours(downloading, strip), 16);
  }

  window.onUpdateStateChanged(releaseState(UpdatePhase::UpdateAvailable));
  window.openSelfUpdateDialog(false);
  TesvoSelfUpdateDialog* dialog = window.updateDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->move(740, 0);  // beside the window, not over it, on the 1280-pixel screen
  EXPECT_EQ(dialog->size(), QSize(540, 450));
  shoot(*dialog, "update_dialog_available");

  UpdateState error = releaseState(UpdatePhase::Error);
  error.message = "Package size mismatch: expected 10485760 bytes, received 4194304 bytes";
  window.onUpdateStateChanged(error);
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("lblUpdatePhaseBadge"))->text().toStdString(), "ERROR");
  shoot(*dialog, "update_dialog_error");
}

}  // namespace
}  // namespace tesvo
