// A desktop notification service of the tests' own: owns
// org.freedesktop.Notifications on the session bus (the private bus the tests
// run in) with GDBus, answers Notify like a desktop would and keeps every
// call's arguments. One per process at a time: the name has one owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvia::pruebas {

struct AvisoRecibido {
  std::string aplicacion;
  std::uint32_t reemplaza = 0;
  std::string icono;
  std::string resumen;
  std::string cuerpo;
  std::vector<std::string> acciones;
  std::map<std::string, std::string> pistas;  // each value as GVariant text
  std::int32_t expira = 0;
};

// Whether the session bus is the private one the tests run in (herramientas/con-llavero).
bool hayBusPrivado();

class ServidorAvisos {
 public:
  using AlRecibir = std::function<void(const AvisoRecibido&)>;
  // Takes the name; throws std::runtime_error when the bus or the name is not had.
  // `marcado`: it says it reads markup in the body ("body-markup").
  explicit ServidorAvisos(AlRecibir alRecibir = {}, bool marcado = false);
  // Lets the name go.
  ~ServidorAvisos();
  ServidorAvisos(const ServidorAvisos&) = delete;
  ServidorAvisos& operator=(const ServidorAvisos&) = delete;

  std::vector<AvisoRecibido> recibidos() const;
  // Blocks until at least `n` calls came; false after the limit.
  bool esperar(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(30)) const;

  struct Estado;

 private:
  std::shared_ptr<Estado> estado_;
  std::thread hilo_;
};

}  // namespace quorvia::pruebas
