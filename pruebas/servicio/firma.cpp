/*
 * Implements the firm's in-memory store and the time, fingerprint and Base64 helpers its endpoints
 * share. Every seeding method runs its change inside cambiar, which holds the one mutex for the
 * whole change. exigir rejects bad input with std::invalid_argument before anything is written.
 * The touched record is stamped through DatosFirma::sellar, and because sellar moves the counter
 * en, cambiar's guard then wakes any long poll blocked in esperar. Readers copy values out through
 * leer, and folders, documents and shares draw their ids from the one siguienteId sequence.
 */
#include "firma.h"

#include <glib.h>
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace quorvia::pruebas {

namespace {

// Wall-clock milliseconds since 1970, the same scale that isoDesdeMilisegundos formats and
// milisegundosDesdeIso returns.
std::int64_t ahoraMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads exactly n decimal digits starting at desde into valor, so "2024" at 0 with n 4 gives 2024.
// It returns false when the text is too short or any character is not a digit. The length check
// comes first, so callers may probe positions past the end.
bool digitos(std::string_view t, std::size_t desde, std::size_t n, int& valor) {
  if (desde + n > t.size()) return false;
  valor = 0;
  for (std::size_t i = desde; i < desde + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    valor = valor * 10 + (t[i] - '0');
  }
  return true;
}

// Every validation failure goes through here, so callers of the seeding methods see
// std::invalid_argument with a "firma: " prefix.
void exigir(bool condicion, const char* que) {
  if (!condicion) throw std::invalid_argument(std::string("firma: ") + que);
}

}  // namespace

// "informe.final.pdf" gives "pdf". A name with no dot, a name whose only dot leads (".bashrc") or
// one ending in a dot ("a.") gives nothing.
std::optional<std::string> DocumentoFirma::extension() const {
  const auto punto = nombre.rfind('.');
  if (punto == std::string::npos || punto == 0 || punto + 1 == nombre.size()) return std::nullopt;
  return nombre.substr(punto + 1);
}

std::string DatosFirma::sellar() {
  // The stamp never repeats or goes back, even when the clock does: with ultimoSello 1000 and the
  // clock still at 1000 the new stamp is 1001. The counter moves with every stamp, which is what
  // cambiar watches to wake the long poll.
  ultimoSello = std::max(ahoraMs(), ultimoSello + 1);
  ++en;
  return isoDesdeMilisegundos(ultimoSello);
}

// The cursor is the latest stamp, so it moves exactly when sellar runs.
std::string DatosFirma::cursorCambios() const { return isoDesdeMilisegundos(ultimoSello); }

std::string DatosFirma::ruta(const CarpetaFirma& carpeta) const {
  std::vector<const CarpetaFirma*> cadena{&carpeta};
  // A cycle cannot be built through the endpoints; the bound keeps a bad seed from hanging.
  while (cadena.back()->parentId && cadena.size() < 256) {
    // A parent id missing from the map ends the walk, so the path then starts at the highest
    // folder still found.
    const auto it = carpetas.find(*cadena.back()->parentId);
    if (it == carpetas.end()) break;
    cadena.push_back(&it->second);
  }
  // The chain is joined from the top down: folder C under B under A gives "A/B/C". Deleted folders
  // keep their names in the path.
  std::string texto;
  for (auto it = cadena.rbegin(); it != cadena.rend(); ++it) {
    if (!texto.empty()) texto += '/';
    texto += (*it)->nombre;
  }
  return texto;
}

// Documents inside a share never count as visible, and the user's own documents always do.
// Expedient documents follow their expedient, and an unknown expedient hides them.
bool DatosFirma::visible(const DocumentoFirma& documento) const {
  if (documento.compartidaId) return false;
  if (!documento.radicado) return true;
  const auto it = expedientes.find(*documento.radicado);
  return it != expedientes.end() && it->second.visible;
}

// Follows the same rule as for documents, without the share case.
bool DatosFirma::visible(const CarpetaFirma& carpeta) const {
  if (!carpeta.radicado) return true;
  const auto it = expedientes.find(*carpeta.radicado);
  return it != expedientes.end() && it->second.visible;
}

bool DatosFirma::hayHermana(std::optional<Id> parentId, std::optional<Id> radicado,
                            std::string_view nombre, std::optional<Id> salvo) const {
  // Only live folders compete, and names compare byte for byte, so a difference in case is not a
  // clash. salvo excludes one folder by id so a folder can be checked against its own place; an
  // empty salvo excludes nothing.
  return std::any_of(carpetas.begin(), carpetas.end(), [&](const auto& par) {
    const CarpetaFirma& c = par.second;
    return !c.eliminado && c.id != salvo && c.parentId == parentId && c.radicado == radicado &&
           c.nombre == nombre;
  });
}

// Seeding the stamp means cursorCambios reports the start-up time rather than 1970 before any
// change has been made.
Firma::Firma() { d_.ultimoSello = ahoraMs(); }

const std::vector<std::string>& Firma::seccionesPorDefecto(std::string_view sistema) {
  static const std::vector<std::string> orvel = {"documentos", "actuaciones-judiciales",
                                                 "actuaciones-prejudiciales"};
  static const std::vector<std::string> reclamacion = {"documentos", "actuaciones"};
  // Any system other than "reclamacion" gets the orvel sections. The lists are static, so the
  // returned reference stays valid.
  return sistema == "reclamacion" ? reclamacion : orvel;
}

void Firma::agregarExpediente(Id radicado, std::string nombre, std::string sistema,
                              std::optional<std::vector<std::string>> secciones) {
  // Checked before the lock is taken, so an unknown system throws without stamping anything.
  exigir(sistema == "orvel" || sistema == "reclamacion", "sistema desconocido");
  cambiar([&](DatosFirma& d) {
    ExpedienteFirma e;
    e.radicado = radicado;
    e.nombre = std::move(nombre);
    // This must run before the next line moves sistema away. A known radicado is overwritten
    // whole, so adding an expedient again also makes it visible again.
    e.secciones = secciones ? std::move(*secciones) : seccionesPorDefecto(sistema);
    e.sistema = std::move(sistema);
    e.updatedAt = d.sellar();
    d.expedientes[radicado] = std::move(e);
  });
}

Id Firma::agregarCarpeta(std::string nombre, std::optional<Id> radicado, std::optional<Id> parentId) {
  return cambiar([&](DatosFirma& d) {
    // A folder in an expedient needs that expedient to exist; a personal folder (no radicado)
    // needs none.
    if (radicado) exigir(d.expedientes.contains(*radicado), "expediente desconocido");
    if (parentId) {
      const auto it = d.carpetas.find(*parentId);
      // The parent must have the same radicado, and both are empty for personal folders, so one
      // tree never mixes an expedient with the user's own space. A deleted parent is still
      // accepted.
      exigir(it != d.carpetas.end() && it->second.radicado == radicado, "carpeta madre no valida");
    }
    CarpetaFirma c;
    c.id = d.siguienteId++;
    c.nombre = std::move(nombre);
    c.parentId = parentId;
    c.radicado = radicado;
    c.updatedAt = d.sellar();
    d.carpetas[c.id] = c;
    return c.id;
  });
}

Id Firma::agregarCarpetaPersonal(std::string nombre, std::optional<Id> parentId) {
  return agregarCarpeta(std::move(nombre), std::nullopt, parentId);
}

Id Firma::agregarDocumento(NuevoDocumento nuevo) {
  return cambiar([&](DatosFirma& d) {
    if (nuevo.radicado) exigir(d.expedientes.contains(*nuevo.radicado), "expediente desconocido");
    if (nuevo.carpetaId) {
      const auto it = d.carpetas.find(*nuevo.carpetaId);
      exigir(it != d.carpetas.end() && it->second.radicado == nuevo.radicado, "carpeta no valida");
    }
    DocumentoFirma doc;
    doc.id = d.siguienteId++;
    doc.nombre = std::move(nuevo.nombre);
    doc.contenido = std::move(nuevo.contenido);
    doc.radicado = nuevo.radicado;
    doc.carpetaId = nuevo.carpetaId;
    // Only expedient documents get a section, and it defaults to "documentos". The section is not
    // checked against the expedient's list, and a section given for a personal document is
    // dropped.
    if (nuevo.radicado) doc.seccion = nuevo.seccion.value_or("documentos");
    doc.mimeType = std::move(nuevo.mimeType);
    doc.updatedAt = d.sellar();
    d.documentos[doc.id] = doc;
    return doc.id;
  });
}

Id Firma::agregarDocumentoPersonal(std::string nombre, std::string contenido,
                                   std::optional<Id> carpetaId) {
  NuevoDocumento nuevo;
  nuevo.nombre = std::move(nombre);
  nuevo.contenido = std::move(contenido);
  nuevo.carpetaId = carpetaId;
  return agregarDocumento(std::move(nuevo));
}

Id Firma::agregarCompartida(std::string nombre, std::string compartidoPor, std::optional<Id> radicado,
                            std::optional<std::string> sistema) {
  // Nothing is checked here: the radicado and sistema are stored as given.
  return cambiar([&](DatosFirma& d) {
    CompartidaFirma c;
    c.id = d.siguienteId++;
    c.nombre = std::move(nombre);
    c.compartidoPor = std::move(compartidoPor);
    c.radicado = radicado;
    c.sistema = std::move(sistema);
    c.creadoEn = d.sellar();
    d.compartidas[c.id] = c;
    return c.id;
  });
}

Id Firma::agregarDocumentoCompartido(Id compartidaId, std::string ruta, std::string nombre,
                                     std::string contenido) {
  return cambiar([&](DatosFirma& d) {
    // The document gets no radicado or folder and is placed by compartidaId and rutaCompartida
    // alone, which is why visible() treats it as hidden.
    exigir(d.compartidas.contains(compartidaId), "compartida desconocida");
    DocumentoFirma doc;
    doc.id = d.siguienteId++;
    doc.nombre = std::move(nombre);
    doc.contenido = std::move(contenido);
    doc.compartidaId = compartidaId;
    doc.rutaCompartida = std::move(ruta);
    doc.updatedAt = d.sellar();
    d.documentos[doc.id] = doc;
    return doc.id;
  });
}

namespace {
// Deleted documents count as unknown, so they cannot be edited, renamed or deleted again. The
// returned reference points into the map and is only used while cambiar holds the lock.
DocumentoFirma& exigirDocumento(DatosFirma& d, Id id) {
  const auto it = d.documentos.find(id);
  exigir(it != d.documentos.end() && !it->second.eliminado, "documento desconocido");
  return it->second;
}
}  // namespace

void Firma::cambiarContenido(Id id, std::string contenido) {
  cambiar([&](DatosFirma& d) {
    DocumentoFirma& doc = exigirDocumento(d, id);
    doc.contenido = std::move(contenido);
    // Each content change bumps the version; renaming does not.
    ++doc.version;
    doc.updatedAt = d.sellar();
  });
}

void Firma::renombrarDocumento(Id id, std::string nombre) {
  cambiar([&](DatosFirma& d) {
    DocumentoFirma& doc = exigirDocumento(d, id);
    doc.nombre = std::move(nombre);
    doc.updatedAt = d.sellar();
  });
}

void Firma::eliminarDocumento(Id id) {
  cambiar([&](DatosFirma& d) {
    DocumentoFirma& doc = exigirDocumento(d, id);
    // This is a soft delete: the document stays in the map with eliminado set and a fresh stamp,
    // so documento() still returns it.
    doc.eliminado = true;
    doc.updatedAt = d.sellar();
  });
}

void Firma::renombrarExpediente(Id radicado, std::string nombre) {
  cambiar([&](DatosFirma& d) {
    const auto it = d.expedientes.find(radicado);
    exigir(it != d.expedientes.end(), "expediente desconocido");
    it->second.nombre = std::move(nombre);
    it->second.updatedAt = d.sellar();
  });
}

void Firma::ocultarExpediente(Id radicado) {
  cambiar([&](DatosFirma& d) {
    const auto it = d.expedientes.find(radicado);
    exigir(it != d.expedientes.end(), "expediente desconocido");
    // The expedient stays in the map; visible() then hides its documents and folders.
    it->second.visible = false;
    it->second.updatedAt = d.sellar();
  });
}

// Returns a copy, deleted documents included. The result is nullopt only for an id that no
// document ever had.
std::optional<DocumentoFirma> Firma::documento(Id id) const {
  return leer([&](const DatosFirma& d) -> std::optional<DocumentoFirma> {
    const auto it = d.documentos.find(id);
    if (it == d.documentos.end()) return std::nullopt;
    return it->second;
  });
}

std::optional<CarpetaFirma> Firma::carpeta(Id id) const {
  return leer([&](const DatosFirma& d) -> std::optional<CarpetaFirma> {
    const auto it = d.carpetas.find(id);
    if (it == d.carpetas.end()) return std::nullopt;
    return it->second;
  });
}

std::string Firma::rutaDe(Id id) const {
  return leer([&](const DatosFirma& d) {
    const auto it = d.carpetas.find(id);
    // An unknown folder id gives an empty string.
    return it == d.carpetas.end() ? std::string() : d.ruta(it->second);
  });
}

std::optional<SubidaFirma> Firma::subida(Id id) const {
  return leer([&](const DatosFirma& d) -> std::optional<SubidaFirma> {
    const auto it = d.subidas.find(id);
    if (it == d.subidas.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<std::string> Firma::reconciliados() const {
  // Returns a copy, so the test reads a snapshot taken under the lock.
  return leer([](const DatosFirma& d) { return d.reconciliados; });
}

std::vector<std::pair<Id, std::string>> Firma::movimientosCarpeta() const {
  return leer([](const DatosFirma& d) { return d.movimientosCarpeta; });
}

std::string Firma::cursorCambios() const {
  return leer([](const DatosFirma& d) { return d.cursorCambios(); });
}

std::int64_t Firma::posicion() const {
  return leer([](const DatosFirma& d) { return d.en; });
}

// Read under the lock because fijarAjustes can replace the settings while a long poll is reading
// esperaMaxima.
Firma::Ajustes Firma::ajustes() const {
  std::lock_guard l(m_);
  return ajustes_;
}

void Firma::fijarAjustes(Ajustes ajustes) {
  // Each page size must be at least 1. The check runs before locking, so a bad value leaves the
  // current settings untouched; esperaMaxima is not checked.
  exigir(ajustes.paginaArbol > 0 && ajustes.paginaListado > 0 && ajustes.paginaCompartida > 0 &&
             ajustes.paginaCambios > 0,
         "las paginas deben tener al menos un elemento");
  std::lock_guard l(m_);
  ajustes_ = ajustes;
}

void Firma::expirarCursores() {
  std::lock_guard l(m_);
  // Only the issued cursors are dropped and siguienteCursor keeps counting. Nothing is stamped, so
  // no long poll wakes.
  d_.cursoresListado.clear();
}

Firma::Espera Firma::esperar(std::int64_t desde) {
  std::unique_lock l(m_);
  // A snapshot of the notice count, so only a notice arriving after this wait began counts for it.
  const auto avisos = avisos_;
  // The deadline is fixed from the settings at entry, so a later fijarAjustes does not change a
  // wait already held.
  const auto hasta = std::chrono::steady_clock::now() + ajustes_.esperaMaxima;
  auto listo = [&] { return detenida_ || d_.en > desde || avisos_ != avisos; };
  if (!listo()) {
    // The held count is raised and announced on the same condition variable so that
    // esperarRetenidas sees the wait begin. It is lowered and announced again on the way out.
    ++retenidas_;
    cambio_.notify_all();
    // The predicate is checked again on each wake, so spurious wakes and unrelated notifications
    // are absorbed. The wait ends only on a change, a new notice, detener or the deadline.
    cambio_.wait_until(l, hasta, listo);
    --retenidas_;
    cambio_.notify_all();
  }
  // A change wins over a notice. With desde 5 and en 5 the call holds; avisar() then raises en to
  // 6 and the call returns {true, 6}, while avisar("reinicio") returns {false, 5, "reinicio"}. A
  // timeout or detener returns {false, en} with no reason.
  if (d_.en > desde) return {true, d_.en, std::nullopt};
  // ultimoMotivo_ holds only the latest reason, so after two notices during one wait the second
  // reason is reported.
  if (avisos_ != avisos) return {false, d_.en, ultimoMotivo_};
  return {false, d_.en, std::nullopt};
}

void Firma::avisar(std::optional<std::string> motivo) {
  {
    std::lock_guard l(m_);
    // A notice bumps avisos_ and leaves en alone, so a poll that arrives later is not answered by
    // it.
    if (motivo) {
      ++avisos_;
      ultimoMotivo_ = std::move(motivo);
    } else {
      ++d_.en;
    }
  }
  // Notified after the lock is released, so woken waits can take the lock at once.
  cambio_.notify_all();
}

bool Firma::esperarRetenidas(int n, std::chrono::milliseconds limite) const {
  std::unique_lock l(m_);
  // Waits for exactly n held polls, not at least n, and returns false if the limit passes first.
  return cambio_.wait_for(l, limite, [&] { return retenidas_ == n; });
}

void Firma::detener() {
  {
    std::lock_guard l(m_);
    // The flag is never cleared, so every later esperar also returns at once.
    detenida_ = true;
  }
  cambio_.notify_all();
}

// --- Helpers ---

std::string isoDesdeMilisegundos(std::int64_t ms) {
  // Floor division splits negative times correctly: -1 ms gives second -1 and milis 999, which
  // formats as "1969-12-31T23:59:59.999Z".
  const std::int64_t segundos = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int milis = static_cast<int>(ms - segundos * 1000);
  const time_t t = static_cast<time_t>(segundos);
  tm partes{};
  gmtime_r(&t, &partes);
  char texto[96];
  std::snprintf(texto, sizeof texto, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", partes.tm_year + 1900,
                partes.tm_mon + 1, partes.tm_mday, partes.tm_hour, partes.tm_min, partes.tm_sec, milis);
  return texto;
}

std::optional<std::int64_t> milisegundosDesdeIso(std::string_view t) {
  int anio, mes, dia, hora, minuto, segundo;
  // The fixed layout is YYYY-MM-DDTHH:MM:SS with 'T' in either case. Each digit group goes through
  // digitos, which also guards against reads past the end.
  if (!digitos(t, 0, 4, anio) || t.size() < 19 || t[4] != '-' || !digitos(t, 5, 2, mes) ||
      t[7] != '-' || !digitos(t, 8, 2, dia) || (t[10] != 'T' && t[10] != 't') ||
      !digitos(t, 11, 2, hora) || t[13] != ':' || !digitos(t, 14, 2, minuto) || t[16] != ':' ||
      !digitos(t, 17, 2, segundo)) {
    return std::nullopt;
  }
  // Only ranges are checked here. Second 60 is allowed, and a day 31 in a shorter month passes and
  // is left to timegm.
  if (mes < 1 || mes > 12 || dia < 1 || dia > 31 || hora > 23 || minuto > 59 || segundo > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t milis = 0;
  // In the fraction the first digit weighs 100 ms, the next 10 and the next 1; later digits add
  // nothing. So ".123456" gives 123 and ".5" gives 500, and a dot with no digits is rejected.
  if (i < t.size() && t[i] == '.') {
    ++i;
    const std::size_t inicio = i;
    int escala = 100;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      milis += (t[i] - '0') * escala;
      escala /= 10;
      ++i;
    }
    if (i == inicio) return std::nullopt;
  }
  std::int64_t desfase = 0;  // seconds east of UTC
  // A zone is required, either "Z" in either case or a +hh:mm / -hh:mm offset; a bare local time
  // gives nullopt.
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int hh, mm;
    if (!digitos(t, i + 1, 2, hh) || i + 3 >= t.size() || t[i + 3] != ':' || !digitos(t, i + 4, 2, mm)) {
      return std::nullopt;
    }
    desfase = (t[i] == '+' ? 1 : -1) * (hh * 3600 + mm * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Trailing text of any kind rejects the whole string.
  if (i != t.size()) return std::nullopt;
  tm partes{};
  partes.tm_year = anio - 1900;
  partes.tm_mon = mes - 1;
  partes.tm_mday = dia;
  partes.tm_hour = hora;
  partes.tm_min = minuto;
  partes.tm_sec = segundo;
  // timegm reads the fields as UTC and subtracting the offset converts to UTC. So
  // "2024-05-01T12:00:00+02:00" and "2024-05-01T10:00:00Z" give the same value.
  const std::int64_t segundos = static_cast<std::int64_t>(timegm(&partes)) - desfase;
  return segundos * 1000 + milis;
}

// Sorting by radicado makes the result independent of input order, and stable_sort keeps entries
// with the same radicado in their given order. Each expedient becomes a line "radicado TAB sistema
// TAB nombre", and the lines are joined by newlines with none at the end.
std::string huellaAlgoritmo1(std::vector<ExpedienteHuella> expedientes) {
  std::stable_sort(expedientes.begin(), expedientes.end(),
                   [](const auto& a, const auto& b) { return a.radicado < b.radicado; });
  std::string texto;
  for (const auto& e : expedientes) {
    if (!texto.empty()) texto += '\n';
    // The system lowered as Unicode does ("RECLAMACIÓN" is "reclamación"); the
    // double runs in the C locale, where GLib applies no language's rules.
    const std::string escrito = e.sistema.value_or("orvel");
    std::unique_ptr<gchar, decltype(&g_free)> bajado(g_utf8_strdown(escrito.c_str(), -1), &g_free);
    // If GLib returns nothing, the system is used as written. A missing system counts as "orvel",
    // and the name is never lowered.
    const std::string sistema = bajado ? bajado.get() : escrito;
    texto += std::to_string(e.radicado) + '\t' + sistema + '\t' + e.nombre;
  }
  unsigned char resumen[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  if (EVP_Digest(texto.data(), texto.size(), resumen, &largo, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("firma: SHA-256 no disponible");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Only the first 16 bytes of the SHA-256 digest are kept, giving 32 lowercase hex characters.
  for (unsigned int k = 0; k < 16 && k < largo; ++k) {
    hex += kHex[resumen[k] >> 4];
    hex += kHex[resumen[k] & 0xf];
  }
  return hex;
}

std::string md5Base64De(std::string_view bytes) {
  unsigned char resumen[EVP_MAX_MD_SIZE];
  unsigned int largo = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), resumen, &largo, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("firma: MD5 no disponible");
  }
  // MD5 yields 16 bytes, so the buffer is 4 * 6 + 1 = 25 bytes, room for EVP_EncodeBlock's 24
  // characters and its terminating NUL. The resize then drops the NUL.
  std::string salida(4 * ((largo + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(salida.data()), resumen,
                                static_cast<int>(largo));
  salida.resize(static_cast<std::size_t>(n));
  return salida;
}

std::optional<std::string> desdeBase64(std::string_view texto) {
  // Only padded Base64 of the standard alphabet is accepted: the length must be a multiple of 4,
  // and whitespace and URL-safe characters are rejected. Empty text decodes to an empty string.
  if (texto.size() % 4 != 0) return std::nullopt;
  auto valor = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string salida;
  for (std::size_t i = 0; i < texto.size(); i += 4) {
    const bool ultimo = i + 4 == texto.size();
    int v[4];
    int relleno = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = texto[i + static_cast<std::size_t>(k)];
      // '=' is padding only in the last quartet and only in its third or fourth place. Anywhere
      // else it reaches valor and is rejected.
      if (c == '=' && ultimo && k >= 2) {
        v[k] = 0;
        ++relleno;
        continue;
      }
      if (relleno > 0) return std::nullopt;  // data after padding
      v[k] = valor(c);
      if (v[k] < 0) return std::nullopt;
    }
    const std::uint32_t bloque = (static_cast<std::uint32_t>(v[0]) << 18) |
                                 (static_cast<std::uint32_t>(v[1]) << 12) |
                                 (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Each quartet gives 24 bits: one '=' keeps 2 bytes and two keep 1.
    salida += static_cast<char>((bloque >> 16) & 0xff);
    if (relleno < 2) salida += static_cast<char>((bloque >> 8) & 0xff);
    if (relleno < 1) salida += static_cast<char>(bloque & 0xff);
  }
  return salida;
}

}  // namespace quorvia::pruebas
