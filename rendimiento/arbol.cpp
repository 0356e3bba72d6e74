// The local tree snapshot of a large firm: writing a realistic file, then
// loading it, indexing it, answering every expedient from it and saving it.
//
//   rendimiento_arbol generar N ARCHIVO   writes a snapshot of N documents
//   rendimiento_arbol cargar ARCHIVO      loads it (read and decode; the owner key is the
//     file's own), builds the two per-radicado indices, answers every loaded expedient from
//     them, saves the snapshot to a temporary file and prints one line of JSON:
//     {"documentos":…,"carpetas":…,"expedientes":…,"cargar_s":…,"indexar_s":…,
//      "consultar_s":…,"guardar_s":…,"rss_pico_mib":…}
//     Times are the process's CPU seconds; standard error adds the wall-clock load and save
//     and one expedient's answer against a scan of all documents. An unreadable or
//     undecodable file: a message and exit status 1.
//
// rendimiento/comparar_arbol.sh [N] runs it beside CPython's json.load of the same file.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Extension/Instantanea.h"
#include "plataforma/archivos.h"
#include "plataforma/error_plataforma.h"

namespace {

using namespace quorvia;
// The figures are the process's CPU seconds, so that other work on a shared
// machine does not count; wall-clock seconds go to standard error beside them.
struct Cronometro {
  static double cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  static double pared() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  double cpu0 = cpu();
  double pared0 = pared();
  double cpuS() const { return cpu() - cpu0; }
  double paredS() const { return pared() - pared0; }
};

double rssPicoMib() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  return static_cast<double>(uso.ru_maxrss) / 1024.0;  // KiB on Linux
}

// A firm: expedients of about 40 documents in a few folders, a share of the
// user's own documents and folders, both systems with fingerprints and names.
Instantanea firma(Entero documentos) {
  std::mt19937_64 azar(20260115);
  const char* secciones[] = {"documentos", "actuaciones", "actuaciones-judiciales",
                             "actuaciones-prejudiciales"};
  const char* tipos[][2] = {{"pdf", "application/pdf"},
                            {"docx",
                             "application/vnd.openxmlformats-officedocument."
                             "wordprocessingml.document"},
                            {"jpg", "image/jpeg"},
                            {"xlsx", "application/vnd.ms-excel"}};
  const char* nombres[] = {"Escrito de demanda",   "Poder especial",       "Auto admisorio",
                           "Contestación",         "Dictamen pericial",    "Acta de audiencia",
                           "Recurso de apelación", "Notificación personal"};
  Instantanea i = Instantanea::vacia("https://acme.quorvia.com/|ana.gomez@acme.com.co");
  i.completadaEn = std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours(9);
  i.cursorCambios = "2026-01-15T09:00:00.000Z";
  i.personalesCargados = true;
  i.huellas = MapaTextos{
      {"orvel", "v2:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"reclamacion", "v2:60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"}};
  auto& emitidos = i.emitidos.emplace();
  const Entero expedientes = std::max<Entero>(1, documentos / 40);
  Entero idCarpeta = 500000;
  std::vector<std::pair<Entero, Entero>>
      carpetasPorExpediente;  // (folder id, radicado; 0 personal)
  for (Entero e = 0; e < expedientes; ++e) {
    const Entero radicado = 11001310300 + e * 7;
    const std::string sistema = e % 5 == 0 ? "reclamacion" : "orvel";
    ExpedienteListado x{radicado,
                        "Gómez Restrepo contra Inversiones " + std::to_string(e) + " S.A.S.",
                        sistema,
                        {}};
    for (int s = 0; s < 4; ++s) {
      if (s == 0 || azar() % 2 == 0) x.secciones.push_back(secciones[s]);
    }
    i.expedientes[radicado] = x;
    i.expedientesCargados.insert(radicado);
    emitidos[sistema][radicado] = std::to_string(radicado) + " " + x.nombre;
    for (int c = 0; c < 3; ++c) {
      const Entero id = idCarpeta++;
      i.carpetas[id] = CarpetaSync{id,
                                   "Carpeta " + std::to_string(c),
                                   "/Pruebas/Carpeta " + std::to_string(c),
                                   "/Pruebas",
                                   c == 0 ? std::nullopt : std::optional<Entero>(id - c),
                                   radicado,
                                   std::nullopt};
      carpetasPorExpediente.emplace_back(id, radicado);
    }
  }
  for (int c = 0; c < 20; ++c) {
    const Entero id = idCarpeta++;
    i.carpetas[id] = CarpetaSync{id,
                                 "Personal " + std::to_string(c),
                                 "/Personal " + std::to_string(c),
                                 std::nullopt,
                                 std::nullopt,
                                 std::nullopt,
                                 std::nullopt};
    carpetasPorExpediente.emplace_back(id, 0);
  }
  for (Entero n = 0; n < documentos; ++n) {
    DocumentoSync d;
    d.id = 3000000 + n;
    const auto tipo = tipos[azar() % 4];
    d.nombre = std::string(nombres[azar() % 8]) + " " + std::to_string(n) + "." + tipo[0];
    d.extensionArchivo = tipo[0];
    d.mimeType = tipo[1];
    d.tamano = static_cast<Entero>(azar() % 5'000'000);
    d.version = static_cast<Entero>(1 + azar() % 4);
    d.updatedAt = "2025-" + std::to_string(10 + azar() % 3) + "-1" + std::to_string(azar() % 10) +
                  "T14:07:09.120Z";
    d.eliminado = false;
    if (azar() % 50 == 0) {  // the user's own
      d.contenedor = "usuario";
    } else {
      const auto [carpeta, radicado] = carpetasPorExpediente[azar() % (expedientes * 3)];
      d.radicado = radicado;
      d.seccion = secciones[azar() % 4];
      d.categoria = "escritos";
      d.contenedor = "exp-" + std::to_string(radicado);
      if (azar() % 2 == 0) {
        d.carpetaId = carpeta;
        d.carpeta = i.carpetas[carpeta].nombre;
      }
    }
    i.documentos[d.id] = std::move(d);
  }
  i.bajasPendientes = std::vector<std::string>{"doc-11001310300-2999999", "carp-0-499999"};
  return i;
}

int generar(Entero documentos, const std::filesystem::path& archivo) {
  plataforma::escribirAtomico(archivo, codificarInstantanea(firma(documentos)));
  std::cout << "escrito " << archivo.string() << " (" << std::filesystem::file_size(archivo)
            << " bytes, " << documentos << " documentos)\n";
  return 0;
}

// What the snapshot's owner keeps beside it: radicado (0 for the user's own) → ids, ascending.
// Hashed by radicado: a few thousand keys looked up once per document.
struct Indices {
  std::unordered_map<Entero, std::vector<Entero>> docsPorRadicado;
  std::unordered_map<Entero, std::vector<Entero>> carpetasPorRadicado;
};

Indices reindexar(const Instantanea& i) {
  Indices indices;
  indices.docsPorRadicado.reserve(i.expedientes.size() + 1);
  indices.carpetasPorRadicado.reserve(i.expedientes.size() + 1);
  for (const auto& [id, d] : i.documentos)
    indices.docsPorRadicado[d.radicado.value_or(0)].push_back(id);
  for (const auto& [id, c] : i.carpetas)
    indices.carpetasPorRadicado[c.radicado.value_or(0)].push_back(id);
  for (auto* mapa : {&indices.docsPorRadicado, &indices.carpetasPorRadicado}) {
    for (auto& [radicado, ids] : *mapa) std::sort(ids.begin(), ids.end());
  }
  return indices;
}

std::optional<RespuestaDocumentos> respuestaLocal(const Instantanea& i, const Indices& indices,
                                                  Entero radicado) {
  if (!i.expedientesCargados.contains(radicado)) return std::nullopt;
  const auto e = i.expedientes.find(radicado);
  if (e == i.expedientes.end()) return std::nullopt;
  RespuestaDocumentos r;
  r.success = true;
  r.radicado = radicado;
  r.nombre = e->second.nombre;
  r.sistema = e->second.sistema;
  r.secciones = e->second.secciones;
  auto& carpetas = r.carpetas.emplace();
  if (const auto ids = indices.carpetasPorRadicado.find(radicado);
      ids != indices.carpetasPorRadicado.end()) {
    for (const Entero id : ids->second) {
      if (const auto c = i.carpetas.find(id); c != i.carpetas.end()) carpetas.push_back(c->second);
    }
  }
  if (const auto ids = indices.docsPorRadicado.find(radicado);
      ids != indices.docsPorRadicado.end()) {
    for (const Entero id : ids->second) {
      if (const auto d = i.documentos.find(id); d != i.documentos.end()) {
        r.documentos.push_back(d->second);
      }
    }
  }
  return r;
}

// The same answer without the indices: a scan of every folder and document.
RespuestaDocumentos barrido(const Instantanea& i, Entero radicado) {
  RespuestaDocumentos r;
  r.success = true;
  r.radicado = radicado;
  auto& carpetas = r.carpetas.emplace();
  for (const auto& [id, c] : i.carpetas) {
    if (c.radicado == radicado) carpetas.push_back(c);
  }
  for (const auto& [id, d] : i.documentos) {
    if (d.radicado == radicado) r.documentos.push_back(d);
  }
  return r;
}

int cargar(const std::filesystem::path& archivo) {
  Cronometro crono;
  std::optional<std::string> texto = plataforma::leerArchivo(archivo);
  if (!texto) {
    std::cerr << "rendimiento_arbol: no se puede leer " << archivo.string() << "\n";
    return 1;
  }
  std::optional<Instantanea> instantanea;
  try {
    instantanea = decodificarInstantanea(*texto);
  } catch (const plataforma::ErrorPlataforma& e) {
    std::cerr << "rendimiento_arbol: " << archivo.string()
              << " no es una instantánea legible: " << e.descripcion() << "\n";
    return 1;
  }
  texto.reset();
  // Loaded the way the snapshot's owner does, with the file's own owner key as
  // the current one: only the format is left to judge.
  if (instantanea->formato != 1) {
    std::cerr << "rendimiento_arbol: " << archivo.string() << " es de otro formato ("
              << instantanea->formato << ")\n";
    return 1;
  }
  const double cargarS = crono.cpuS();
  const double cargarPared = crono.paredS();

  crono = Cronometro();
  const Indices indices = reindexar(*instantanea);
  const double indexarS = crono.cpuS();

  std::vector<Entero> cargados;
  for (const Entero radicado : instantanea->expedientesCargados) {
    if (instantanea->expedientes.contains(radicado)) cargados.push_back(radicado);
  }
  std::size_t entregados = 0;
  crono = Cronometro();
  for (const Entero radicado : cargados) {
    const auto r = respuestaLocal(*instantanea, indices, radicado);
    entregados += r ? r->documentos.size() : 0;
  }
  const double consultarS = crono.cpuS();

  // A few scans are enough to tell their cost.
  const std::size_t barridos = std::min<std::size_t>(cargados.size(), 20);
  std::size_t barridosEntregados = 0;
  crono = Cronometro();
  for (std::size_t n = 0; n < barridos; ++n) {
    barridosEntregados +=
        barrido(*instantanea, cargados[n * cargados.size() / barridos]).documentos.size();
  }
  const double barrerS = crono.cpuS();

  const auto temporal = std::filesystem::temp_directory_path() /
                        ("rendimiento_arbol-" + std::to_string(getpid()) + ".json");
  crono = Cronometro();
  try {
    plataforma::escribirAtomico(temporal, codificarInstantanea(*instantanea));
  } catch (const plataforma::ErrorPlataforma& e) {
    std::cerr << "rendimiento_arbol: no se pudo guardar en " << temporal.string() << ": "
              << e.descripcion() << "\n";
    return 1;
  }
  const double guardarS = crono.cpuS();
  const double guardarPared = crono.paredS();
  std::error_code ignorado;
  std::filesystem::remove(temporal, ignorado);

  std::printf(
      "{\"documentos\":%zu,\"carpetas\":%zu,\"expedientes\":%zu,\"cargar_s\":%.4f,"
      "\"indexar_s\":%.4f,\"consultar_s\":%.4f,\"guardar_s\":%.4f,\"rss_pico_mib\":%.1f}\n",
      instantanea->documentos.size(), instantanea->carpetas.size(), instantanea->expedientes.size(),
      cargarS, indexarS, consultarS, guardarS, rssPicoMib());
  std::fflush(stdout);
  if (!cargados.empty() && barridos > 0) {
    const double porConsulta = consultarS / static_cast<double>(cargados.size());
    const double porBarrido = barrerS / static_cast<double>(barridos);
    std::fprintf(
        stderr,
        "respuesta por expediente: %.2f µs (%.1f documentos de media); barrido de todos los "
        "documentos: %.2f µs (%.1f); %.0f veces más rápida\n",
        porConsulta * 1e6, static_cast<double>(entregados) / static_cast<double>(cargados.size()),
        porBarrido * 1e6, static_cast<double>(barridosEntregados) / static_cast<double>(barridos),
        porBarrido / porConsulta);
  }
  std::fprintf(stderr, "reloj de pared: cargar %.4f s, guardar %.4f s (con la escritura a disco)\n",
               cargarPared, guardarPared);
  return 0;
}

int uso() {
  std::cerr << "uso: rendimiento_arbol generar N ARCHIVO | rendimiento_arbol cargar ARCHIVO\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "generar") {
      Entero n = 0;
      try {
        n = std::stoll(args[1]);
      } catch (const std::exception&) {
        return uso();
      }
      if (n < 0) return uso();
      return generar(n, args[2]);
    }
    if (args.size() == 2 && args[0] == "cargar") return cargar(args[1]);
  } catch (const std::exception& e) {
    std::cerr << "rendimiento_arbol: " << e.what() << "\n";
    return 1;
  }
  return uso();
}
