#include "plataforma/reloj.h"

#include <thread>

namespace quorvia::plataforma {
namespace {

class RelojSistema : public Reloj {
 public:
  Instante ahora() const override { return std::chrono::system_clock::now(); }
  void dormir(std::chrono::nanoseconds duracion) override {
    if (duracion > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duracion);
  }
};

}  // namespace

Reloj& Reloj::sistema() {
  static auto* reloj = new RelojSistema();
  return *reloj;
}

}  // namespace quorvia::plataforma
