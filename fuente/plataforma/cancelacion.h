// The failure of work stopped because whoever asked for it gave up (the
// system cancelled the operation). It is not a fault: the translation for the
// system reads it as a cancellation.
#pragma once

#include <exception>

namespace quorvia::plataforma {

class TareaCancelada : public std::exception {
 public:
  const char* what() const noexcept override { return "tarea cancelada"; }
};

}  // namespace quorvia::plataforma
