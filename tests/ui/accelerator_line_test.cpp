// The accelerator line of the status card on the installed OpenCL runtime
// (PoCL's CPU device, admitted with TESVO_OPENCL_ALLOW_CPU=1): device, compute
// units and memory shown are the server's own.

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
  const AcceleratorStatus& status = server.accelerator().status;
  ASSERT_TRUE(status.gpu_available) << "no OpenCL device found";

  testing_support::StatusFixtureServer quota("{}");
  EdaBridgeSettings settings;
  settings.tesvo_web_port = quota.port();
  EdaTrayWindow window(&server, settings, "/tmp/tesvo-ui-test/settings.json");
  auto* line = window.findChild<QLabel*>(QStringLiteral("acceleratorStatusLabel"));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text().toStdString(),
            "●  GPU Accel: " + status.device_name + " (" + std::to_string(status.compute_units) + " CUs)");
  EXPECT_EQ(line->styleSheet(), lineStyleSheet(LineStyle::Green));
  const std::string tip = line->toolTip().toStdString();
  EXPECT_NE(tip.find("VRAM: " + std::to_string(status.global_mem_bytes >> 20) + " MiB"), std::string::npos) << tip;
  EXPECT_NE(tip.find("Vendor: "), std::string::npos) << tip;
}

}  // namespace
}  // namespace tesvo
