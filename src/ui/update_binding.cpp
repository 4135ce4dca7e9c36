#include "ui/update_binding.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <utility>

namespace selfupdate {

namespace {

void quitApplication() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::quit();
}

}  // namespace

void bindQtController(SelfUpdateController& controller, QObject* context,
                      std::function<void(const UpdateState&)> onState, std::function<void()> onQuit) {
  // Becomes null once the context object is destroyed.
  QPointer<QObject> guard(context);
  controller.setDispatcher([guard](std::function<void()> task) {
    std::function<void()> local = std::move(task);
    // Saves posting for an object that is already gone; the decisive test is
    // made again on the object's thread when the call runs.
    if (guard.isNull()) return;
    QMetaObject::invokeMethod(
        guard.data(),
        [guard, call = std::move(local)] {
          if (!guard.isNull()) call();
        },
        Qt::QueuedConnection);
  });
  controller.setStateCallback(std::move(onState));
  controller.setQuitCallback(onQuit ? std::move(onQuit) : std::function<void()>(&quitApplication));
}

}  // namespace selfupdate
