// The HTTP transport: a plain data request, a download to a file and an upload
// from a file, each with its own time limit. TLS verification is never turned
// off; trust is the system's CAs plus the file named by QUORVIA_CA_ADICIONAL.
// Transport failures are thrown as ErrorPlataforma in the URL-loading domain.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::plataforma {

using Cabeceras = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive header lookup (first match).
std::optional<std::string> buscarCabecera(const Cabeceras& cabeceras, std::string_view nombre);

// Told how far a request has come while it runs: bytes received of the
// answer's body and of its announced size, bytes sent of the request's body
// and of its size (a total is 0 while unknown). Called on the transferring
// thread many times a second: it must be cheap, must not block and cannot
// stop the transfer.
class ReceptorAvance {
 public:
  virtual ~ReceptorAvance() = default;
  virtual void avance(std::int64_t recibidos, std::int64_t totalRecibir, std::int64_t enviados,
                      std::int64_t totalEnviar) noexcept = 0;
};

struct SolicitudHttp {
  std::string metodo = "GET";
  std::string url;
  Cabeceras cabeceras;  // sent in this order, and no others of ours
  std::optional<std::string> cuerpo;
  // The longest time without any byte moving (while connecting, waiting for
  // the answer or transferring) before the request fails as timed out.
  std::chrono::milliseconds limite{60'000};
  // When set to true while the request runs, it ends as cancelled.
  std::shared_ptr<const std::atomic<bool>> cancelacion;
  // Where the bytes moved are reported, when anyone listens.
  std::shared_ptr<ReceptorAvance> avance;
  // For a download to a file: told each time more of the answer's body is in
  // the file, with the answer's status, the bytes in the file so far and the
  // length the answer announced (-1 when it announced none). The bytes are
  // written before the call, so another descriptor of the file reads them.
  // Called on the transferring thread: it must be cheap, must not block and
  // must not throw.
  std::function<void(long estado, std::int64_t enArchivo, std::int64_t anunciado)> alEscribir;
};

struct RespuestaHttp {
  long estado = 0;
  Cabeceras cabeceras;
  std::optional<std::string> cabecera(std::string_view nombre) const {
    return buscarCabecera(cabeceras, nombre);
  }
};

// What a send gives back. `respuesta` is none when the answer was not an HTTP response.
template <typename Carga>
struct ResultadoHttp {
  Carga carga;
  std::optional<RespuestaHttp> respuesta;
};

class TransporteHttp {
 public:
  virtual ~TransporteHttp() = default;
  virtual ResultadoHttp<std::string> datos(const SolicitudHttp& solicitud) = 0;
  // Streams the body into `destino` (created or replaced); memory stays flat.
  virtual ResultadoHttp<std::filesystem::path> descargar(const SolicitudHttp& solicitud,
                                                         const std::filesystem::path& destino) = 0;
  // Streams the request body from `origen`; `solicitud.cuerpo` is ignored.
  virtual ResultadoHttp<std::string> subir(const SolicitudHttp& solicitud,
                                           const std::filesystem::path& origen) = 0;

  // The process's transport (one connection cache), trusting QUORVIA_CA_ADICIONAL.
  static TransporteHttp& compartido();
};

// A libcurl transport with its own connection cache; `caAdicional` adds trusted CAs.
std::unique_ptr<TransporteHttp> crearTransporteCurl(
    std::optional<std::filesystem::path> caAdicional = std::nullopt);

}  // namespace quorvia::plataforma
