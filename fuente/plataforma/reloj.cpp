#include "plataforma/reloj.h"

#include <cstdint>
#include <thread>

namespace quorvia::plataforma {
namespace {

class RelojSistema : public Reloj {
 public:
  Instante ahora() const override {
    return std::chrono::floor<Instante::duration>(std::chrono::system_clock::now());
  }
  void dormir(std::chrono::nanoseconds duracion) override {
    if (duracion > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duracion);
  }
};

}  // namespace

void Reloj::dormirHasta(Instante punto) {
  using std::chrono::nanoseconds;
  const Instante desde = ahora();
  if (punto <= desde) return;
  // Both in range and punto later: the difference of the counts cannot
  // overflow when taken unsigned, and is compared before it becomes nanoseconds.
  const auto espera = static_cast<std::uint64_t>(punto.time_since_epoch().count()) -
                      static_cast<std::uint64_t>(desde.time_since_epoch().count());
  constexpr auto tope = static_cast<std::uint64_t>(
      std::chrono::duration_cast<Instante::duration>(nanoseconds::max()).count());
  dormir(espera >= tope ? nanoseconds::max()
                        : nanoseconds(Instante::duration(static_cast<std::int64_t>(espera))));
}

Reloj& Reloj::sistema() {
  static auto* reloj = new RelojSistema();
  return *reloj;
}

}  // namespace quorvia::plataforma
