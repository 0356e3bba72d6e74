// Notifications to the desktop's notification service: a call of
// org.freedesktop.Notifications.Notify on the session bus (GDBus), as
// "Quorvia Drive". With no session bus, or no notification service on it,
// the journal says so once and the notifications stay in the journal.
#pragma once

#include <memory>

#include "anfitrion/Notificador.h"

namespace quorvia::anfitrion {

// Each call waits for the service's answer at most a few seconds: it runs
// on the notifier's thread only.
std::shared_ptr<CanalAvisos> canalEscritorio();

}  // namespace quorvia::anfitrion
