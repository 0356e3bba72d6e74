// The HTTP transport on libcurl; the process's transport plays the platform's
// shared session.
//
// Requests run at the same time on many threads (four gated ones plus any
// number of storage transfers). libcurl does not support one connection cache
// used by concurrent threads, so the transport shares only DNS answers across
// threads (in a CURLSH) and keeps connections, with their TLS sessions, in its
// easy handles: a request borrows an idle handle, preferably
// one whose last connection went to the same origin, runs on it alone and gives
// it back with its connection still open for the next request. Each handle is
// used by one thread at a time, and connections are reused as before.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <strings.h>
#include <vector>

#include "plataforma/archivos.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/http.h"

namespace quorvia::plataforma {

std::optional<std::string> buscarCabecera(const Cabeceras& cabeceras, std::string_view nombre) {
  for (const auto& [clave, valor] : cabeceras) {
    if (clave.size() == nombre.size() &&
        strncasecmp(clave.data(), nombre.data(), nombre.size()) == 0) {
      return valor;
    }
  }
  return std::nullopt;
}

namespace {

void iniciarCurl() {
  static std::once_flag una;
  std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ErrorPlataforma errorDeCurl(CURLcode codigo, long errnoSistema, bool conectado, const char* detalle) {
  long url = codigo_url::desconocido;
  switch (codigo) {
    case CURLE_OPERATION_TIMEDOUT:
      url = codigo_url::tiempoAgotado;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      url = codigo_url::anfitrionNoEncontrado;
      break;
    case CURLE_COULDNT_CONNECT:
      url = (errnoSistema == ENETUNREACH || errnoSistema == ENETDOWN) ? codigo_url::sinConexion
                                                                      : codigo_url::noSePuedeConectar;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      url = codigo_url::conexionSeguraFallida;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      url = codigo_url::certificadoNoConfiable;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      url = codigo_url::cancelado;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      url = codigo_url::conexionPerdida;
      break;
    case CURLE_URL_MALFORMAT:
      url = codigo_url::urlInvalida;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Before sending, a scheme we do not speak; once connected, an answer
      // without a status line (HTTP/0.9), which we never accept.
      url = conectado ? codigo_url::respuestaIncorrecta : codigo_url::urlInvalida;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      url = codigo_url::respuestaIncorrecta;
      break;
    case CURLE_WRITE_ERROR:
      url = codigo_url::noSePuedeEscribirArchivo;
      break;
    default:
      break;
  }
  std::string descripcion = curl_easy_strerror(codigo);
  if (detalle != nullptr && *detalle != '\0') descripcion += std::string(": ") + detalle;
  return ErrorPlataforma(kDominioUrl, url, descripcion);
}

struct LiberarEasy {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct LiberarLista {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CerrarDescriptor {
  void operator()(int* fd) const {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  }
};
using Descriptor = std::unique_ptr<int, CerrarDescriptor>;
Descriptor abrir(const std::filesystem::path& ruta, int banderas) {
  return Descriptor(new int(::open(ruta.c_str(), banderas | O_CLOEXEC, 0666)));
}

// Collects the headers of the last response (a 100 Continue or a redirect starts anew).
size_t alRecibirCabecera(char* datos, size_t tam, size_t n, void* destino) {
  auto* cabeceras = static_cast<Cabeceras*>(destino);
  std::string_view linea(datos, tam * n);
  while (!linea.empty() && (linea.back() == '\n' || linea.back() == '\r')) linea.remove_suffix(1);
  if (linea.starts_with("HTTP/")) {
    cabeceras->clear();
  } else if (auto dos = linea.find(':'); dos != std::string_view::npos) {
    std::string_view valor = linea.substr(dos + 1);
    while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.remove_prefix(1);
    cabeceras->emplace_back(std::string(linea.substr(0, dos)), std::string(valor));
  }
  return tam * n;
}

size_t alRecibirEnMemoria(char* datos, size_t tam, size_t n, void* destino) {
  static_cast<std::string*>(destino)->append(datos, tam * n);
  return tam * n;
}

// A local file under transfer, and the errno of its first failed read or
// write: curl only learns that the transfer was stopped, the caller must learn why.
// A download also counts what it wrote, for whoever follows the file as it grows.
struct ArchivoEnCurso {
  int fd = -1;
  int error = 0;
  CURL* curl = nullptr;
  const SolicitudHttp* solicitud = nullptr;
  std::int64_t escritos = 0;
};

// Tells the request's listener how far the file has come.
void avisarEscritos(const ArchivoEnCurso& archivo) {
  if (archivo.solicitud == nullptr || !archivo.solicitud->alEscribir) return;
  long estado = 0;
  curl_easy_getinfo(archivo.curl, CURLINFO_RESPONSE_CODE, &estado);
  curl_off_t anunciado = -1;
  curl_easy_getinfo(archivo.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &anunciado);
  try {
    archivo.solicitud->alEscribir(estado, archivo.escritos, static_cast<std::int64_t>(anunciado));
  } catch (...) {
    // A listener's trouble is no reason to lose the bytes.
  }
}

size_t alRecibirEnArchivo(char* datos, size_t tam, size_t n, void* destino) {
  auto* archivo = static_cast<ArchivoEnCurso*>(destino);
  const size_t total = tam * n;
  size_t escritos = 0;
  while (escritos < total) {
    const ssize_t r = ::write(archivo->fd, datos + escritos, total - escritos);
    if (r < 0) {
      if (errno == EINTR) continue;
      archivo->error = errno;
      return 0;  // anything short of `total` stops the transfer
    }
    escritos += static_cast<size_t>(r);
  }
  archivo->escritos += static_cast<std::int64_t>(total);
  avisarEscritos(*archivo);
  return total;
}

size_t alEnviarDesdeArchivo(char* datos, size_t tam, size_t n, void* origen) {
  auto* archivo = static_cast<ArchivoEnCurso*>(origen);
  for (;;) {
    const ssize_t r = ::read(archivo->fd, datos, tam * n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    archivo->error = errno;
    return CURL_READFUNC_ABORT;
  }
}

// Lets curl start an upload again from the top: a reused connection that the
// server closed meanwhile is retried on a fresh one, which means sending the
// body again.
int alRebobinar(void* origen, curl_off_t desplazamiento, int desde) {
  auto* archivo = static_cast<ArchivoEnCurso*>(origen);
  return ::lseek(archivo->fd, static_cast<off_t>(desplazamiento), desde) < 0 ? CURL_SEEKFUNC_FAIL
                                                                             : CURL_SEEKFUNC_OK;
}

// Buffers for the transfers of whole files: large enough that the socket and
// the disk see few, large calls; data requests keep curl's default.
constexpr long kBufferRecepcion = 512 * 1024;
constexpr long kBufferEnvio = 512 * 1024;
constexpr long kBufferPorDefecto = CURL_MAX_WRITE_SIZE;
// Idle handles kept with their open connections; more than the requests that
// usually run together, and a bound on what idle connections hold.
constexpr size_t kManejadoresLibres = 16;

// "https://host:port" of a URL: handles are matched to requests by it.
std::string origenDe(std::string_view url) {
  const auto esquema = url.find("://");
  if (esquema == std::string_view::npos) return std::string(url);
  const auto fin = url.find_first_of("/?#", esquema + 3);
  return std::string(url.substr(0, fin));
}

// Cancellation and progress of one request. Never stops a transfer but for
// its cancellation: a listener's trouble is no reason to lose the bytes.
int alProgresar(void* datos, curl_off_t totalRecibir, curl_off_t recibidos, curl_off_t totalEnviar,
                curl_off_t enviados) {
  const auto* solicitud = static_cast<const SolicitudHttp*>(datos);
  if (solicitud->avance) solicitud->avance->avance(recibidos, totalRecibir, enviados, totalEnviar);
  return solicitud->cancelacion && solicitud->cancelacion->load() ? 1 : 0;
}

class TransporteCurl : public TransporteHttp {
 public:
  explicit TransporteCurl(std::optional<std::filesystem::path> caAdicional) {
    iniciarCurl();
    compartir_ = curl_share_init();
    curl_share_setopt(compartir_, CURLSHOPT_LOCKFUNC, &TransporteCurl::bloquear);
    curl_share_setopt(compartir_, CURLSHOPT_UNLOCKFUNC, &TransporteCurl::desbloquear);
    curl_share_setopt(compartir_, CURLSHOPT_USERDATA, this);
    // Only DNS answers are shared; connections stay in the easy handles (see
    // the top of this file). TLS sessions are not shared either: with a shared
    // session cache, one handle's OpenSSL reads a cached session while another
    // handle replaces and frees it (ThreadSanitizer shows it under concurrent
    // requests). Lent handles keep their connections, and with them their
    // sessions, so a full handshake stays the exception.
    curl_share_setopt(compartir_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (caAdicional) {
      // The system's bundle plus the extra CAs, handed to curl from memory so
      // both are trusted (a CA file of our own would replace the system's).
      if (auto extra = leerArchivo(*caAdicional); extra && !extra->empty()) {
        const char* sistema = curl_version_info(CURLVERSION_NOW)->cainfo;
        if (sistema != nullptr) confianza_ = leerArchivo(sistema).value_or("") + "\n";
        confianza_ += *extra;
      }
    }
  }

  ~TransporteCurl() override {
    libres_.clear();  // handles first: they still use the share
    curl_share_cleanup(compartir_);
  }

  ResultadoHttp<std::string> datos(const SolicitudHttp& solicitud) override {
    Prestado curl(*this, solicitud);
    preparar(curl.get(), solicitud, kBufferPorDefecto);
    std::string cuerpo;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &alRecibirEnMemoria);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &cuerpo);
    if (solicitud.cuerpo) {
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(solicitud.cuerpo->size()));
      curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, solicitud.cuerpo->data());
    }
    auto respuesta = realizar(curl.get(), solicitud, nullptr);
    return {std::move(cuerpo), std::move(respuesta)};
  }

  ResultadoHttp<std::filesystem::path> descargar(const SolicitudHttp& solicitud,
                                                 const std::filesystem::path& destino) override {
    Prestado curl(*this, solicitud);
    preparar(curl.get(), solicitud, kBufferRecepcion);
    Descriptor fd = abrir(destino, O_WRONLY | O_CREAT | O_TRUNC);
    if (*fd < 0) throw errorPosix(errno, "no se pudo crear " + destino.string());
    ArchivoEnCurso archivo{*fd, 0, curl.get(), &solicitud};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &alRecibirEnArchivo);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &archivo);
    std::optional<RespuestaHttp> respuesta;
    try {
      respuesta = realizar(curl.get(), solicitud, &archivo);
      const int cerrado = ::close(*fd);
      *fd = -1;
      if (cerrado != 0) throw errorPosix(errno, "escritura de " + destino.string());
    } catch (...) {
      // A failed download leaves nothing behind.
      fd.reset();
      std::error_code ignorado;
      std::filesystem::remove(destino, ignorado);
      throw;
    }
    return {destino, std::move(respuesta)};
  }

  ResultadoHttp<std::string> subir(const SolicitudHttp& solicitud,
                                   const std::filesystem::path& origen) override {
    Prestado curl(*this, solicitud);
    preparar(curl.get(), solicitud, kBufferPorDefecto);
    Descriptor fd = abrir(origen, O_RDONLY);
    if (*fd < 0) throw errorPosix(errno, "no se pudo abrir " + origen.string());
    struct stat datosArchivo {};
    if (::fstat(*fd, &datosArchivo) != 0) throw errorPosix(errno, "no se pudo leer " + origen.string());
    ::posix_fadvise(*fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ArchivoEnCurso archivo{*fd};
    std::string cuerpo;
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &alRecibirEnMemoria);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &cuerpo);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD_BUFFERSIZE, kBufferEnvio);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, &alEnviarDesdeArchivo);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &archivo);
    curl_easy_setopt(curl.get(), CURLOPT_SEEKFUNCTION, &alRebobinar);
    curl_easy_setopt(curl.get(), CURLOPT_SEEKDATA, &archivo);
    curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(datosArchivo.st_size));
    auto respuesta = realizar(curl.get(), solicitud, &archivo);
    return {std::move(cuerpo), std::move(respuesta)};
  }

 private:
  using Easy = std::unique_ptr<CURL, LiberarEasy>;
  struct Libre {
    Easy curl;
    std::string origen;  // of its last request: where its open connection goes
  };

  // A handle lent to one request, given back (connections kept) when it ends.
  class Prestado {
   public:
    Prestado(TransporteCurl& dueno, const SolicitudHttp& solicitud)
        : dueno_(dueno), origen_(origenDe(solicitud.url)), curl_(dueno.tomar(origen_)) {}
    ~Prestado() { dueno_.devolver(std::move(curl_), std::move(origen_)); }
    Prestado(const Prestado&) = delete;
    Prestado& operator=(const Prestado&) = delete;
    CURL* get() const { return curl_.get(); }

   private:
    TransporteCurl& dueno_;
    std::string origen_;
    Easy curl_;
  };

  Easy tomar(const std::string& origen) {
    {
      std::lock_guard l(cerrojoLibres_);
      // The most recently used handle to the same origin has the warmest connection.
      for (auto it = libres_.rbegin(); it != libres_.rend(); ++it) {
        if (it->origen == origen) {
          Easy curl = std::move(it->curl);
          libres_.erase(std::next(it).base());
          return curl;
        }
      }
      if (!libres_.empty()) {
        Easy curl = std::move(libres_.back().curl);
        libres_.pop_back();
        return curl;
      }
    }
    Easy curl(curl_easy_init());
    if (!curl) throw ErrorPlataforma(kDominioUrl, codigo_url::desconocido, "curl_easy_init");
    return curl;
  }

  void devolver(Easy curl, std::string origen) noexcept {
    // Options (and the pointers into this request's frame) go; connections,
    // DNS answers and TLS sessions stay.
    curl_easy_reset(curl.get());
    Easy sobrante;
    std::lock_guard l(cerrojoLibres_);
    try {
      libres_.push_back({std::move(curl), std::move(origen)});
    } catch (...) {
      return;  // `curl` is released (and its connection closed) on the way out
    }
    if (libres_.size() > kManejadoresLibres) {
      sobrante = std::move(libres_.front().curl);  // the least recently used
      libres_.erase(libres_.begin());
    }
  }

  void preparar(CURL* c, const SolicitudHttp& solicitud, long bufferRecepcion) {
    curl_easy_setopt(c, CURLOPT_SHARE, compartir_);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, bufferRecepcion);
    curl_easy_setopt(c, CURLOPT_URL, solicitud.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!confianza_.empty()) {
      curl_blob blob{confianza_.data(), confianza_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (solicitud.metodo == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (solicitud.metodo == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, solicitud.metodo.c_str());
    }
    // The time limit counts time without progress, as the platform's session does:
    // connecting, waiting for the answer and a stalled transfer alike.
    const long ms = static_cast<long>(solicitud.limite.count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (ms + 999) / 1000));
    if (solicitud.cancelacion || solicitud.avance) {
      // `solicitud` outlives the transfer: every send runs inside the call that got it.
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &alProgresar);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<SolicitudHttp*>(&solicitud));
    }
  }

  // `archivo`: the local file of a download or upload, whose own failure is
  // the error to report when it stopped the transfer.
  std::optional<RespuestaHttp> realizar(CURL* c, const SolicitudHttp& solicitud, const ArchivoEnCurso* archivo) {
    if (solicitud.cancelacion && solicitud.cancelacion->load()) {
      throw errorDeCurl(CURLE_ABORTED_BY_CALLBACK, 0, false, nullptr);
    }
    // Exactly the caller's headers: curl's own defaults are switched off.
    curl_slist* lista = nullptr;
    bool conTipo = false;
    for (const auto& [nombre, valor] : solicitud.cabeceras) {
      lista = curl_slist_append(lista, (nombre + ": " + valor).c_str());
      if (strcasecmp(nombre.c_str(), "Content-Type") == 0) conTipo = true;
    }
    lista = curl_slist_append(lista, "Accept:");
    lista = curl_slist_append(lista, "Expect:");
    if (!conTipo) lista = curl_slist_append(lista, "Content-Type:");
    std::unique_ptr<curl_slist, LiberarLista> cabecerasEnvio(lista);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, lista);

    Cabeceras recibidas;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &alRecibirCabecera);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &recibidas);
    std::array<char, CURL_ERROR_SIZE> detalle{};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detalle.data());

    const CURLcode codigo = curl_easy_perform(c);
    if (codigo != CURLE_OK) {
      if (archivo != nullptr && archivo->error != 0) {
        throw errorPosix(archivo->error, codigo == CURLE_WRITE_ERROR ? "no se pudo escribir la descarga"
                                                                     : "no se pudo leer el archivo que se sube");
      }
      long errnoSistema = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &errnoSistema);
      char* ip = nullptr;
      curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip);
      const bool conectado = ip != nullptr && *ip != '\0';
      throw errorDeCurl(codigo, errnoSistema, conectado, detalle.data());
    }
    long estado = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &estado);
    if (estado == 0) return std::nullopt;
    return RespuestaHttp{estado, std::move(recibidas)};
  }

  static void bloquear(CURL*, curl_lock_data dato, curl_lock_access, void* yo) {
    static_cast<TransporteCurl*>(yo)->cerrojos_[static_cast<size_t>(dato) % kCerrojos].lock();
  }
  static void desbloquear(CURL*, curl_lock_data dato, void* yo) {
    static_cast<TransporteCurl*>(yo)->cerrojos_[static_cast<size_t>(dato) % kCerrojos].unlock();
  }

  static constexpr size_t kCerrojos = CURL_LOCK_DATA_LAST;
  std::array<std::mutex, kCerrojos> cerrojos_;
  CURLSH* compartir_ = nullptr;
  std::string confianza_;
  mutable std::mutex cerrojoLibres_;
  std::vector<Libre> libres_;  // least recently used first
};

}  // namespace

std::unique_ptr<TransporteHttp> crearTransporteCurl(std::optional<std::filesystem::path> caAdicional) {
  return std::make_unique<TransporteCurl>(std::move(caAdicional));
}

TransporteHttp& TransporteHttp::compartido() {
  static TransporteHttp* transporte = [] {
    const char* ca = std::getenv("QUORVIA_CA_ADICIONAL");
    std::optional<std::filesystem::path> extra;
    if (ca != nullptr && *ca != '\0') extra = ca;
    return crearTransporteCurl(extra).release();
  }();
  return *transporte;
}

}  // namespace quorvia::plataforma
