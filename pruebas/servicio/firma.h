// The firm the double serves: expedients per system with sections, server
// folders, documents with versions and change times, the user's own documents,
// shares, announced direct uploads and the change counter of the long poll.
// One mutex guards it all; the service's endpoints and the tests' seeding
// reach the same data through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::pruebas {

using Id = std::int64_t;

struct ExpedienteFirma {
  Id radicado = 0;
  std::string nombre;
  std::string sistema;  // "orvel" or "reclamacion"
  std::vector<std::string> secciones;
  std::string updatedAt;
  bool visible = true;  // false: the user may no longer see it
};

struct CarpetaFirma {
  Id id = 0;
  std::string nombre;
  std::optional<Id> parentId;
  std::optional<Id> radicado;  // none: one of the user's own folders
  bool eliminado = false;
  std::string updatedAt;
};

struct DocumentoFirma {
  Id id = 0;
  std::string nombre;
  std::optional<Id> carpetaId;
  std::optional<Id> radicado;          // none: the user's own document (or a share's)
  std::optional<std::string> seccion;  // in an expedient
  std::optional<Id> compartidaId;      // a document inside a share...
  std::string rutaCompartida;          // ...at this path of it ("" = its top)
  std::string mimeType = "application/octet-stream";
  std::string contenido;
  Id version = 1;
  std::string updatedAt;
  bool eliminado = false;

  // The text after the last '.', when there is one and it is not the first character.
  std::optional<std::string> extension() const;
};

struct CompartidaFirma {
  Id id = 0;
  std::string nombre;
  std::optional<Id> radicado;
  std::optional<std::string> sistema;
  std::string compartidoPor;
  std::string creadoEn;
  bool soloLectura = false;
};

// One announced direct upload.
struct SubidaFirma {
  Id id = 0;
  std::string clave;  // "claveIdempotencia"
  std::string nombre;
  Id tamano = 0;
  std::string contentType;
  std::string md5Base64;
  std::optional<Id> radicado;
  std::optional<Id> edicionDe;  // new content of this document
  std::vector<std::pair<std::string, std::string>> cabeceras;  // handed out for the storage PUT
  std::optional<std::string> contenido;                       // the bytes, once stored
  bool cancelada = false;
  std::optional<Id> documento;  // once confirmed
};

struct NuevoDocumento {
  std::string nombre;
  std::string contenido;
  std::optional<Id> radicado;
  std::optional<std::string> seccion;  // defaults to "documentos" in an expedient
  std::optional<Id> carpetaId;
  std::string mimeType = "application/octet-stream";
};

// A document to add to the firm, in one expression.
inline NuevoDocumento documentoNuevo(std::string nombre, std::string contenido,
                                     std::optional<Id> radicado, std::optional<Id> carpetaId = {},
                                     std::optional<std::string> seccion = {}) {
  NuevoDocumento d;
  d.nombre = std::move(nombre);
  d.contenido = std::move(contenido);
  d.radicado = radicado;
  d.seccion = std::move(seccion);
  d.carpetaId = carpetaId;
  return d;
}

struct DatosFirma {
  std::map<Id, ExpedienteFirma> expedientes;
  std::map<Id, CarpetaFirma> carpetas;
  std::map<Id, DocumentoFirma> documentos;
  std::map<Id, CompartidaFirma> compartidas;
  std::map<Id, SubidaFirma> subidas;
  std::map<std::string, Id> clavesConfirmadas;    // idempotency key -> document
  std::map<std::string, Id> cursoresListado;      // issued listing cursor -> last document id given
  std::vector<std::string> reconciliados;         // "X-OrvelDrive-Reconciliado" values received
  std::vector<std::pair<Id, std::string>> movimientosCarpeta;  // folder id, body as received
  Id siguienteId = 1;        // folders, documents, shares, uploads
  Id siguienteCursor = 1;
  std::int64_t en = 0;       // change counter of the long poll
  std::int64_t ultimoSello = 0;  // milliseconds since 1970 of the latest change

  // Stamps a change: a time strictly after the previous one, and one more on the counter.
  std::string sellar();
  std::string cursorCambios() const;

  // The folder's path: the names from its top folder down, joined with "/".
  std::string ruta(const CarpetaFirma& carpeta) const;
  // What the user may see.
  bool visible(const DocumentoFirma& documento) const;
  bool visible(const CarpetaFirma& carpeta) const;
  // A live folder named `nombre` beside where `carpeta` would sit.
  bool hayHermana(std::optional<Id> parentId, std::optional<Id> radicado, std::string_view nombre,
                  std::optional<Id> salvo) const;
};

class Firma {
 public:
  struct Ajustes {
    int paginaArbol = 50;
    int paginaListado = 100;
    int paginaCompartida = 50;
    int paginaCambios = 500;
    std::chrono::milliseconds esperaMaxima{2000};  // the long poll's own wait
  };

  Firma();
  Firma(const Firma&) = delete;
  Firma& operator=(const Firma&) = delete;

  static const std::vector<std::string>& seccionesPorDefecto(std::string_view sistema);

  // --- Seeding (each change stamps `updatedAt` and moves the counter) ---
  void agregarExpediente(Id radicado, std::string nombre, std::string sistema,
                         std::optional<std::vector<std::string>> secciones = std::nullopt);
  Id agregarCarpeta(std::string nombre, std::optional<Id> radicado, std::optional<Id> parentId = {});
  Id agregarDocumento(NuevoDocumento documento);
  Id agregarDocumentoPersonal(std::string nombre, std::string contenido,
                              std::optional<Id> carpetaId = {});
  Id agregarCarpetaPersonal(std::string nombre, std::optional<Id> parentId = {});
  Id agregarCompartida(std::string nombre, std::string compartidoPor,
                       std::optional<Id> radicado = {}, std::optional<std::string> sistema = {});
  Id agregarDocumentoCompartido(Id compartidaId, std::string ruta, std::string nombre,
                                std::string contenido);
  void cambiarContenido(Id documento, std::string contenido);
  void renombrarDocumento(Id documento, std::string nombre);
  void eliminarDocumento(Id documento);
  // Into another folder of its place (none: the top of its section or of the user's own documents).
  void moverDocumento(Id documento, std::optional<Id> carpetaId);
  // The folder and everything below it, documents included.
  void eliminarCarpeta(Id carpeta);
  // With everything below it, to the top of another expedient (none: the user's own documents).
  void moverCarpetaA(Id carpeta, std::optional<Id> radicado);
  void renombrarExpediente(Id radicado, std::string nombre);
  void ocultarExpediente(Id radicado);  // no longer among what the user may see

  // --- Reading for tests ---
  std::optional<DocumentoFirma> documento(Id id) const;
  std::optional<CarpetaFirma> carpeta(Id id) const;
  std::string rutaDe(Id carpeta) const;
  std::optional<SubidaFirma> subida(Id id) const;
  std::vector<std::string> reconciliados() const;
  std::vector<std::pair<Id, std::string>> movimientosCarpeta() const;
  std::string cursorCambios() const;
  std::int64_t posicion() const;  // "en"

  // --- Knobs ---
  Ajustes ajustes() const;
  void fijarAjustes(Ajustes ajustes);
  // Every listing cursor handed out so far stops being valid (the next use answers 400).
  void expirarCursores();

  // --- The long poll ---
  struct Espera {
    bool despertar = false;
    std::int64_t en = 0;
    std::optional<std::string> motivo;
  };
  // Answers at once when the counter is above `desde`; otherwise holds until a
  // change, an `avisar`, the end of the own wait or `detener`.
  Espera esperar(std::int64_t desde);
  // A change with nothing to show (the counter moves; held waits wake with
  // `despertar` true), or with `motivo` a notice that answers every held wait
  // at once with `despertar` false and that reason (e.g. "reinicio").
  // A notice reaches only the waits held at that moment.
  void avisar(std::optional<std::string> motivo = std::nullopt);
  // Blocks until `n` long polls are being held; false after the time limit.
  bool esperarRetenidas(int n, std::chrono::milliseconds limite = std::chrono::seconds(10)) const;
  void detener();

  // Runs `f` with the data under the lock. A change stamped with `sellar` wakes the long poll.
  template <typename F>
  auto leer(F&& f) const {
    std::lock_guard l(m_);
    return f(static_cast<const DatosFirma&>(d_));
  }
  template <typename F>
  auto cambiar(F&& f) {
    std::unique_lock l(m_);
    const auto antes = d_.en;
    struct Aviso {
      Firma& firma;
      std::int64_t antes;
      ~Aviso() {
        if (firma.d_.en != antes) firma.cambio_.notify_all();
      }
    } aviso{*this, antes};
    return f(d_);
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cambio_;
  int retenidas_ = 0;  // long polls being held
  DatosFirma d_;
  Ajustes ajustes_;
  std::int64_t avisos_ = 0;  // notices given with a reason
  std::optional<std::string> ultimoMotivo_;
  bool detenida_ = false;
};

// --- Helpers shared by the double's endpoints and its tests ---

// "2024-05-01T10:20:30.123Z" from milliseconds since 1970.
std::string isoDesdeMilisegundos(std::int64_t ms);
// An internet date-time (fraction optional, "Z" or "+hh:mm") to milliseconds since 1970.
std::optional<std::int64_t> milisegundosDesdeIso(std::string_view texto);
// Fingerprint algorithm 1 of an expedient list (radicado, sistema, nombre).
struct ExpedienteHuella {
  Id radicado = 0;
  std::optional<std::string> sistema;
  std::string nombre;
};
std::string huellaAlgoritmo1(std::vector<ExpedienteHuella> expedientes);
std::string md5Base64De(std::string_view bytes);
std::optional<std::string> desdeBase64(std::string_view texto);

}  // namespace quorvia::pruebas
