// The user's session bus, as the services that live on it (the secure
// store, desktop notifications) need to know it.
#pragma once

namespace quorvia::plataforma {

// Whether a session bus can be reached without starting one: its address in
// DBUS_SESSION_BUS_ADDRESS, or the socket $XDG_RUNTIME_DIR/bus. GLib would
// otherwise try to autolaunch a bus (spawning dbus-launch when a display is
// set); a process without one simply has no session services.
bool hayBusDeSesion();

}  // namespace quorvia::plataforma
