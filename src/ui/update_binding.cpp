#include "ui/update_binding.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>
#include <mutex>
#include <utility>

namespace selfupdate {

namespace {

void quitApplication() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::quit();
}

// Shared between the dispatcher (any thread) and the relay object (the
// context's thread). A task is posted only while `relay` is set, under the
// lock; the relay clears it under the same lock before its QObject part is
// destroyed, which then discards the events already posted to it. A QPointer
// cannot give this: its test and the post are two steps another thread may
// interleave with the destruction.
struct Gate {
  std::mutex mutex;
  QObject* relay = nullptr;
};

class Relay final : public QObject {
 public:
  explicit Relay(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~Relay() override {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->relay = nullptr;
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 private:
  std::shared_ptr<Gate> gate_;
};

}  // namespace

void bindQtController(SelfUpdateController& controller, QObject* context,
                      std::function<void(const UpdateState&)> onState, std::function<void()> onQuit) {
  auto gate = std::make_shared<Gate>();
  if (context != nullptr) {
    // A child of the context, so it goes when the context goes. It lives on
    // the context's thread, where the queued tasks then run.
    auto* relay = new Relay(gate);
    if (relay->thread() != context->thread()) relay->moveToThread(context->thread());
    relay->setParent(context);
    gate->relay = relay;
  }
  controller.setDispatcher([gate](std::function<void()> task) {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (gate->relay == nullptr) return;
    QMetaObject::invokeMethod(gate->relay, std::move(task), Qt::QueuedConnection);
  });
  controller.setStateCallback(std::move(onState));
  controller.setQuitCallback(onQuit ? std::move(onQuit) : std::function<void()>(&quitApplication));
}

}  // namespace selfupdate
