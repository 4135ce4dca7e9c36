// The accelerator line of the status card on the installed OpenCL runtime
// (PoCL's CPU device, admitted with TESVO_OPENCL_ALLOW_CPU=1): a GPU's device,
// compute units and memory shown are the server's own; a CPU device is never
// shown as a GPU.

#include <QLabel>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "bridge/server/server_test_support.h"
#include "ui/tray_window.h"
#include "ui/ui_test_support.h"

namespace tesvo {
namespace {

TEST(TrayAcceleratorLine, GpuLineShowsTheServersDevice) {
  // Before the first server of the process probes the backend.
  ::setenv("TESVO_OPENCL_ALLOW_CPU", "1", 1);
  testing_support::testApp();
  EdaRpcServer server(testing_support::loopbackOptions());
  const AcceleratorStatus& status = server.probes().accelerator().status;
  ASSERT_TRUE(status.opencl_ready) << "no OpenCL device found";

  testing_support::StatusFixtureServer quota("{}");
  EdaBridgeSettings settings;
  settings.tesvo_web_port = quota.port();
  EdaTrayWindow window(&server, settings, "/tmp/tesvo-ui-test/settings.json");
  auto* line = window.findChild<QLabel*>(QStringLiteral("acceleratorStatusLabel"));
  ASSERT_NE(line, nullptr);
  if (!status.gpu_available) {
    EXPECT_EQ(status.backend, "opencl_cpu");
    EXPECT_EQ(line->text().toStdString().find("GPU"), std::string::npos) << line->text().toStdString();
    EXPECT_NE(line->toolTip().toStdString().find("Backend: opencl_cpu"), std::string::npos);
    return;
  }
  EXPECT_EQ(line->text().toStdString(),
            "●  GPU Accel: " + status.device_name + " (" + std::to_string(status.compute_units) + " CUs)");
  EXPECT_EQ(line->styleSheet(), lineStyleSheet(LineStyle::Green));
  const std::string tip = line->toolTip().toStdString();
  EXPECT_NE(tip.find("VRAM: " + std::to_string(status.global_mem_bytes >> 20) + " MiB"), std::string::npos) << tip;
  EXPECT_NE(tip.find("Vendor: "), std::string::npos) << tip;
}

}  // namespace
}  // namespace tesvo
