// Log channels: a subsystem and a category, written at three levels. Lines go
// to the systemd journal unless a sink is installed (tests install one): the
// text as MESSAGE, the level as PRIORITY (error 3, default 5, info 6), and the
// fields QUORVIA_SUBSISTEMA, QUORVIA_CATEGORIA and SYSLOG_IDENTIFIER (the
// program's name).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvia::plataforma {

enum class NivelRegistro { error, defecto, info };

struct LineaRegistro {
  std::string subsistema;
  std::string categoria;
  NivelRegistro nivel;
  std::string texto;
  bool operator==(const LineaRegistro&) const = default;
};

class SumideroRegistro {
 public:
  virtual ~SumideroRegistro() = default;
  virtual void escribir(const LineaRegistro& linea) = 0;
};

class CanalRegistro {
 public:
  CanalRegistro(std::string subsistema, std::string categoria);
  void error(std::string_view texto) const { escribir(NivelRegistro::error, texto); }
  void defecto(std::string_view texto) const { escribir(NivelRegistro::defecto, texto); }
  void info(std::string_view texto) const { escribir(NivelRegistro::info, texto); }
  void escribir(NivelRegistro nivel, std::string_view texto) const;

 private:
  std::string subsistema_;
  std::string categoria_;
};

// Keeps every line in memory while installed; restores the journal when destroyed.
class RegistroEnMemoria : public SumideroRegistro {
 public:
  RegistroEnMemoria();
  ~RegistroEnMemoria() override;
  RegistroEnMemoria(const RegistroEnMemoria&) = delete;
  RegistroEnMemoria& operator=(const RegistroEnMemoria&) = delete;

  void escribir(const LineaRegistro& linea) override;
  std::vector<LineaRegistro> lineas() const;
  std::vector<std::string> textos(std::string_view categoria) const;

 private:
  mutable std::mutex cerrojo_;
  std::vector<LineaRegistro> lineas_;
};

}  // namespace quorvia::plataforma
