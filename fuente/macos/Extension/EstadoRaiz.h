// What the root of the drive shows besides its two fixed folders: whether the
// user has shared folders and whether the firm has the claims system. Learnt
// from the service by probes, from every completed full listing and from every
// listing of the shares; kept in memory only, per process. A serialised
// object: one mutex, never held while a probe waits on the service.
#pragma once

#include <exception>
#include <mutex>
#include <optional>

#include "Compartido/ApiCliente.h"
#include "plataforma/reloj.h"

namespace quorvia {

// The result of a probe: yes, no, or the failure that left the question open.
struct SondaRaiz {
  enum class Caso { presente, ausente, fallo };
  Caso caso = Caso::ausente;
  std::exception_ptr error;  // only with `fallo`

  static SondaRaiz presente() { return {Caso::presente, nullptr}; }
  static SondaRaiz ausente() { return {Caso::ausente, nullptr}; }
  static SondaRaiz fallo(std::exception_ptr error) { return {Caso::fallo, std::move(error)}; }
  static SondaRaiz de(bool hay) { return hay ? presente() : ausente(); }
};

class EstadoRaiz {
 public:
  // Ages here are measured on the steady clock: they are never stored.
  using Marca = plataforma::Reloj::Marca;

  // How long a known answer about the shares is trusted before the service is asked again.
  static constexpr std::chrono::seconds kVigenciaCompartidas{300};

  // Starts knowing nothing; `reloj` times the answers' age for the root listings.
  explicit EstadoRaiz(plataforma::Reloj& reloj = plataforma::Reloj::sistema());
  EstadoRaiz(const EstadoRaiz&) = delete;
  EstadoRaiz& operator=(const EstadoRaiz&) = delete;

  // The process's instance, on the real clock.
  static EstadoRaiz& compartido();

  // Known answer, else the first claims page: success = present, 403 = absent
  // (remembered), anything else = failure (left unknown). Never throws.
  SondaRaiz tieneReclamaciones(const ApiCliente& api);
  // Known answer younger than 300 s, else the shares from the service; a failure
  // keeps a known answer and postpones the next request by 300 s. Never throws.
  SondaRaiz tieneCompartidas(const ApiCliente& api, Marca ahora);

  // What a completed full listing reported for the root (sets all three fields).
  void fijarDesdeListado(bool reclamaciones, bool compartidas, Marca ahora);
  // What a listing of the shares found.
  void fijarCompartidas(bool compartidas, Marca ahora);

  // The current values (absent = not known yet).
  std::optional<bool> reclamaciones() const;
  std::optional<bool> compartidas() const;
  Marca compartidasSondeadaEn() const;

  plataforma::Reloj& reloj() const { return reloj_; }

 private:
  plataforma::Reloj& reloj_;
  mutable std::mutex cerrojo_;
  std::optional<bool> reclamaciones_;
  std::optional<bool> compartidas_;
  Marca compartidasSondeadaEn_ = Marca::min();
};

}  // namespace quorvia
