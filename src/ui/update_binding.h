#pragma once

// Binds a self-update controller to a Qt object: every state report and quit
// request runs on that object's thread, through its event loop, and only
// while the object lives.

#include <functional>

#include "selfupdate/controller.h"

class QObject;

namespace selfupdate {

// Installs a dispatcher that queues each task to `context` (also when called
// on its own thread), the state callback `onState`, and `onQuit` as quit
// callback (QCoreApplication::quit when empty). Binding again replaces all
// three. Neither reads nor delivers the current state: read it with state().
void bindQtController(SelfUpdateController& controller, QObject* context,
                      std::function<void(const UpdateState&)> onState, std::function<void()> onQuit);

}  // namespace selfupdate
