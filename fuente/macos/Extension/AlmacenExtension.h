// The extension's own standard user defaults (not the App Group's suite):
// CONFIG/quorvia/preferencias/com.quorvia.desktop.OrvelDriveExtension.json
#pragma once

#include <string_view>

#include "plataforma/preferencias.h"

namespace quorvia {

// Named after the extension's bundle identifier, as its standard defaults are on macOS.
inline constexpr std::string_view kSuiteExtension = "com.quorvia.desktop.OrvelDriveExtension";

inline plataforma::Preferencias preferenciasExtension() {
  return plataforma::Preferencias::suite(kSuiteExtension);
}

}  // namespace quorvia
