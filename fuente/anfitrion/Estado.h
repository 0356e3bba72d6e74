// What a running host tells about each mounted domain: the uploads waiting or
// under way, the documents being fetched, the last change pass and the last
// error. The host writes it down for `quorvia-anfitrion estado`; each part of
// a domain fills in its own share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvia::anfitrion {

// One transfer: an upload of a local change or a fetch of a document.
struct TransferenciaEstado {
  std::string ruta;        // the item's path inside the drive, as the drive shows it
  std::int64_t hechos = 0;  // bytes sent (or received) so far
  std::int64_t total = 0;   // bytes in all; 0 when not known yet
  // Uploads: "esperando" (written, waiting for the writer to finish),
  // "enviando", "reintento" (failed, tried again later), "rechazado" (the
  // service refused it; the file is in the recovery folder).
  // Fetches: "trayendo".
  std::string estado;
  std::string error;                          // the last failure, in words; empty when none
  std::optional<std::int64_t> proximoIntento;  // seconds since 1970 of the next attempt
  std::optional<std::string> recuperado;       // where a refused file was kept
};

struct EstadoDominio {
  std::string identificador;
  std::string nombre;   // the domain's display name
  std::string carpeta;  // where it is mounted
  std::vector<TransferenciaEstado> subidas;
  std::vector<TransferenciaEstado> descargas;
  std::optional<std::int64_t> ultimaPasada;  // seconds since 1970 of the last change pass that ended
  bool ultimaPasadaBien = true;              // whether that pass reached the service
  std::string ultimoError;                   // the last failure of the domain, in words
  std::optional<std::int64_t> ultimoErrorEn;  // seconds since 1970
  std::int64_t cacheUsada = 0;   // bytes of contents the cache holds
  std::int64_t cacheMaxima = 0;  // its budget
  std::vector<std::string> sinConexion;  // paths the user keeps available offline
};

}  // namespace quorvia::anfitrion
