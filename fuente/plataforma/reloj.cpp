#include "plataforma/reloj.h"

#include <cstdint>
#include <thread>
#include <type_traits>

namespace quorvia::plataforma {
namespace {

class RelojSistema : public Reloj {
 public:
  Instante ahora() const override {
    return std::chrono::floor<Instante::duration>(std::chrono::system_clock::now());
  }
  Marca marca() const override { return std::chrono::steady_clock::now(); }
  void dormir(std::chrono::nanoseconds duracion) override {
    // sleep_for runs on the steady clock: a stepped system clock does not stretch it.
    if (duracion > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duracion);
  }
};

}  // namespace

void Reloj::dormirHasta(Marca punto) {
  const Marca desde = marca();
  if (punto <= desde) return;
  // punto is later: the difference of the counts taken unsigned cannot
  // overflow, and a span longer than nanoseconds can say waits that longest.
  const auto espera = static_cast<std::uint64_t>(punto.time_since_epoch().count()) -
                      static_cast<std::uint64_t>(desde.time_since_epoch().count());
  static_assert(std::is_same_v<Marca::duration, std::chrono::nanoseconds>);
  constexpr auto tope = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count());
  dormir(std::chrono::nanoseconds(static_cast<std::int64_t>(espera >= tope ? tope : espera)));
}

Reloj& Reloj::sistema() {
  static auto* reloj = new RelojSistema();
  return *reloj;
}

}  // namespace quorvia::plataforma
