#include "plataforma/registro.h"

#include <systemd/sd-journal.h>

#include <algorithm>
#include <cerrno>

namespace quorvia::plataforma {

namespace {

// The installed sinks, newest last. A sink may be destroyed out of order, so
// each one removes itself wherever it is; the newest one receives the lines.
// Lines are delivered under the lock, so a sink is never destroyed while it
// is writing.
struct Sumideros {
  std::mutex cerrojo;
  std::vector<SumideroRegistro*> pila;
};

Sumideros& sumideros() {
  // Never destroyed: lines may be written by threads that outlive main.
  static auto* instancia = new Sumideros;
  return *instancia;
}

int prioridad(NivelRegistro nivel) {
  switch (nivel) {
    case NivelRegistro::error:
      return 3;  // LOG_ERR
    case NivelRegistro::defecto:
      return 5;  // LOG_NOTICE
    case NivelRegistro::info:
      return 6;  // LOG_INFO
  }
  return 5;
}

}  // namespace

CanalRegistro::CanalRegistro(std::string subsistema, std::string categoria)
    : subsistema_(std::move(subsistema)), categoria_(std::move(categoria)) {}

void CanalRegistro::escribir(NivelRegistro nivel, std::string_view texto) const {
  {
    auto& s = sumideros();
    std::lock_guard bloqueo(s.cerrojo);
    if (!s.pila.empty()) {
      s.pila.back()->escribir(LineaRegistro{subsistema_, categoria_, nivel, std::string(texto)});
      return;
    }
  }
  // The journal takes printf formats: every text goes through "%s", never as
  // the format itself. A journal that is not running is not an error here.
  const std::string mensaje(texto);
  sd_journal_send("MESSAGE=%s", mensaje.c_str(), "PRIORITY=%d", prioridad(nivel),
                  "QUORVIA_SUBSISTEMA=%s", subsistema_.c_str(), "QUORVIA_CATEGORIA=%s",
                  categoria_.c_str(), "SYSLOG_IDENTIFIER=%s", program_invocation_short_name,
                  nullptr);
}

RegistroEnMemoria::RegistroEnMemoria() {
  auto& s = sumideros();
  std::lock_guard bloqueo(s.cerrojo);
  s.pila.push_back(this);
}

RegistroEnMemoria::~RegistroEnMemoria() {
  auto& s = sumideros();
  std::lock_guard bloqueo(s.cerrojo);
  s.pila.erase(std::remove(s.pila.begin(), s.pila.end(), this), s.pila.end());
}

void RegistroEnMemoria::escribir(const LineaRegistro& linea) {
  std::lock_guard bloqueo(cerrojo_);
  lineas_.push_back(linea);
}

std::vector<LineaRegistro> RegistroEnMemoria::lineas() const {
  std::lock_guard bloqueo(cerrojo_);
  return lineas_;
}

std::vector<std::string> RegistroEnMemoria::textos(std::string_view categoria) const {
  std::lock_guard bloqueo(cerrojo_);
  std::vector<std::string> resultado;
  for (const auto& linea : lineas_) {
    if (linea.categoria == categoria) resultado.push_back(linea.texto);
  }
  return resultado;
}

}  // namespace quorvia::plataforma
