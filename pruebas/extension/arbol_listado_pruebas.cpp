// The local tree against the service double: the full listing (pages, age,
// failures, expired cursors, an absent endpoint, owner changes, deletions
// between two listings) and the per-expedient answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "Compartido/ApiError.h"
#include "Compartido/ExpedientesHuella.h"
#include "Extension/ArbolLocal.h"
#include "apoyo/reloj_manual.h"
#include "arbol_apoyo.h"
#include "compartido/entorno_servicio.h"
#include "firma.h"
#include "plataforma/preferencias.h"
#include "plataforma/registro.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pruebas::carpeta;
using pruebas::doc;
using pruebas::escribirInstantanea;
using pruebas::expediente;
using pruebas::Falla;
using pruebas::instantaneaCon;
using pruebas::leerInstantanea;
using pruebas::NuevoDocumento;
using pruebas::Respuesta;
using pruebas::SolicitudGrabada;

constexpr const char* kListado = "/api/drive/sync/listado";

template <typename F>
ApiError errorDe(F&& llamada) {
  try {
    llamada();
  } catch (const ApiError& e) {
    return e;
  }
  ADD_FAILURE() << "sin error";
  return ApiError::respuestaInvalida();
}

// Waits (yielding, without a time-based sleep) until `condicion` holds; false after 10 s.
template <typename F>
bool hastaQue(F&& condicion) {
  const auto limite = std::chrono::steady_clock::now() + 10s;
  while (!condicion()) {
    if (std::chrono::steady_clock::now() > limite) return false;
    std::this_thread::yield();
  }
  return true;
}

class ArbolListadoPrueba : public ::testing::Test {
 protected:
  ArbolListadoPrueba() {
    auto ajustes = firma().ajustes();
    ajustes.paginaListado = 2;
    firma().fijarAjustes(ajustes);
  }

  pruebas::Firma& firma() { return servicio.doble.firma(); }
  ApiCliente api() { return servicio.cliente(compuerta); }

  // Five documents (three pages of two), two expedients, two folders, one share.
  void sembrar() {
    firma().agregarExpediente(1001, "Pérez contra Gómez", "orvel");
    firma().agregarExpediente(120002, "Reclamación de Ruiz", "reclamacion");
    const auto pruebasId = firma().agregarCarpeta("Pruebas", 1001);
    const auto mias = firma().agregarCarpetaPersonal("Mías");
    documento("demanda.pdf", 1001);
    documento("prueba.pdf", 1001, pruebasId);
    documento("reclamo.pdf", 120002);
    firma().agregarDocumentoPersonal("nota.txt", "x", mias);
    firma().agregarDocumentoPersonal("suelto.txt", "x");
    firma().agregarCompartida("De Luis", "luis@acme.test");
  }
  pruebas::Id documento(std::string nombre, std::optional<pruebas::Id> radicado,
                        std::optional<pruebas::Id> carpetaId = {}) {
    NuevoDocumento nuevo;
    nuevo.nombre = std::move(nombre);
    nuevo.contenido = "x";
    nuevo.radicado = radicado;
    nuevo.carpetaId = carpetaId;
    return firma().agregarDocumento(std::move(nuevo));
  }

  std::size_t pedidos(std::string_view ruta) const {
    std::size_t n = 0;
    for (const auto& s : servicio.doble.solicitudes()) n += s.ruta == ruta;
    return n;
  }
  std::vector<std::string> rutasPedidas() const {
    std::vector<std::string> rutas;
    for (const auto& s : servicio.doble.solicitudes()) {
      std::string r = s.ruta;
      for (const auto& [clave, valor] : s.consulta) r += " " + clave + "=" + valor;
      rutas.push_back(r);
    }
    return rutas;
  }
  // One page of the full listing, served to every request until forgotten.
  void listadoFijo(const RespuestaListado& pagina) {
    servicio.doble.olvidarProgramas();
    servicio.doble.responder("GET", kListado, {200, {}, json::codificar(pagina)});
  }
  void cambiarCorreo(const std::string& correo) {
    plataforma::Preferencias::grupo().poner("correo", correo);
  }

  pruebas::EntornoServicio servicio;
  pruebas::RelojManual reloj;
  Compuerta429 compuerta{reloj};
  EstadoRaiz estado{reloj};
  fs::path archivo = *ArbolLocal::archivoPorDefecto();
  ArbolLocal arbol{archivo, &ArbolLocal::duenioActual, reloj, estado};
  plataforma::RegistroEnMemoria registro;
};

RespuestaListado pagina(std::vector<ExpedienteListado> expedientes,
                        std::vector<CarpetaSync> carpetas, std::vector<DocumentoSync> documentos,
                        std::vector<std::string> sistemas = {"orvel"}) {
  RespuestaListado p;
  p.success = true;
  p.raiz = RespuestaListado::Raiz{std::move(sistemas), {}};
  p.expedientes = std::move(expedientes);
  p.carpetas = std::move(carpetas);
  p.documentos = std::move(documentos);
  p.cursorCambios = "2026-01-15T09:00:00.000Z";
  return p;
}

TEST_F(ArbolListadoPrueba, ElListadoCompletoLlenaLaInstantanea) {
  sembrar();
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 3u);

  const auto n = arbol.copiaInstantanea();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->duenio, ArbolLocal::duenioActual());
  EXPECT_EQ(n->completadaEn, reloj.ahora());
  EXPECT_EQ(n->cursorCambios, firma().cursorCambios());
  EXPECT_TRUE(n->personalesCargados);
  EXPECT_EQ(n->expedientesCargados, (std::set<Entero>{1001, 120002}));
  EXPECT_EQ(n->documentos.size(), 5u);
  EXPECT_EQ(n->carpetas.size(), 2u);
  EXPECT_EQ(n->bajasPendientes, std::vector<std::string>{});
  EXPECT_EQ(leerInstantanea(archivo), n) << "a completed listing is written at once";
  EXPECT_EQ(registro.textos("arbol"),
            std::vector<std::string>{
                "listado completo: 3 llamadas, 5 documentos, 2 expedientes, 2 carpetas"});
  EXPECT_EQ(registro.lineas().back().nivel, plataforma::NivelRegistro::info);
  // The root learnt from the listing.
  EXPECT_EQ(estado.reclamaciones(), true);
  EXPECT_EQ(estado.compartidas(), true);
  EXPECT_EQ(estado.compartidasSondeadaEn(), reloj.marca());

  // From now on containers are answered from the snapshot.
  servicio.doble.olvidarSolicitudes();
  const auto pleito = arbol.documentos(1001, api());
  EXPECT_EQ(pleito.nombre, "Pérez contra Gómez");
  EXPECT_EQ(pleito.documentos.size(), 2u);
  EXPECT_EQ(pleito.carpetas->size(), 1u);
  const auto mios = arbol.misDocumentos(api());
  EXPECT_EQ(mios.radicado, std::nullopt);
  EXPECT_EQ(mios.nombre, std::nullopt);
  EXPECT_EQ(mios.documentos.size(), 2u);
  EXPECT_EQ(mios.carpetas->size(), 1u);
  EXPECT_EQ(arbol.expediente(120002, api()).nombre, "Reclamación de Ruiz");
  EXPECT_TRUE(servicio.doble.solicitudes().empty());
}

TEST_F(ArbolListadoPrueba, UnListadoSirveSieteDias) {
  sembrar();
  arbol.asegurar(api());
  reloj.avanzar(6 * 24h);
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 3u);
  reloj.avanzar(24h - 1s);
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 3u);
  reloj.avanzar(1s);
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 6u);
  EXPECT_EQ(arbol.copiaInstantanea()->completadaEn, reloj.ahora());
  // A snapshot of another process, loaded from the file, counts the same.
  reloj.avanzar(2 * 24h);
  ArbolLocal otro(archivo, &ArbolLocal::duenioActual, reloj, estado);
  otro.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 6u);
  // A completion time in the future (the clock went back) counts as recent.
  Instantanea futura = *otro.copiaInstantanea();
  futura.completadaEn = reloj.ahora() + 30 * 24h;
  escribirInstantanea(archivo, futura);
  ArbolLocal adelantado(archivo, &ArbolLocal::duenioActual, reloj, estado);
  adelantado.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 6u);
}

TEST_F(ArbolListadoPrueba, DosLlamadasALaVezHacenUnSoloListado) {
  sembrar();
  servicio.doble.retener("GET", kListado);
  auto primera = std::async(std::launch::async, [&] { arbol.asegurar(api()); });
  ASSERT_TRUE(servicio.doble.esperarEnVuelo(1));
  auto segunda = std::async(std::launch::async, [&] { arbol.asegurar(api()); });
  ASSERT_TRUE(hastaQue([&] { return arbol.estado().unidosAlListado == 1; }));
  EXPECT_TRUE(arbol.estado().listadoEnCurso);
  // The second caller waits for the listing the first one started.
  EXPECT_EQ(segunda.wait_for(0s), std::future_status::timeout);
  servicio.doble.liberar();
  primera.get();
  segunda.get();
  EXPECT_EQ(pedidos(kListado), 3u);
  EXPECT_FALSE(arbol.estado().listadoEnCurso);
  EXPECT_EQ(arbol.copiaInstantanea()->documentos.size(), 5u);
}

TEST_F(ArbolListadoPrueba, UnFalloEsperaSesentaSegundosYConservaLaInstantanea) {
  // What per-expedient answers built before.
  Instantanea vieja = instantaneaCon(ArbolLocal::duenioActual(), {expediente(7)}, {}, {doc(1, 7)});
  escribirInstantanea(archivo, vieja);
  servicio.doble.programar("GET", kListado, Falla{{500, {}, "{}"}});
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 1u);
  EXPECT_EQ(arbol.copiaInstantanea(), vieja);
  EXPECT_EQ(arbol.estado().proximoIntento, reloj.marca() + 60s);
  EXPECT_FALSE(arbol.estado().listadoEnCurso);
  ASSERT_EQ(registro.textos("arbol").size(), 1u);
  EXPECT_EQ(registro.textos("arbol")[0],
            "listado completo fallido (ApiError.http(500)); los contenedores se sirven por "
            "expediente y se reintenta en 60 s");
  EXPECT_EQ(registro.lineas()[0].nivel, plataforma::NivelRegistro::error);

  // Containers are still served, per expedient.
  EXPECT_EQ(arbol.documentos(7, api()).documentos.size(), 1u);
  // The system clock set an hour back does not stretch the wait.
  reloj.saltar(-1h);
  reloj.avanzar(59s);
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 1u);
  reloj.avanzar(1s);
  servicio.doble.olvidarProgramas();
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 2u);
  EXPECT_TRUE(arbol.copiaInstantanea()->completadaEn);
}

TEST_F(ArbolListadoPrueba, SinListadoEnElServicioSeSirvePorExpediente) {
  sembrar();
  servicio.doble.programar("GET", kListado, Falla{{404, {}, "{}"}});
  arbol.asegurar(api());
  EXPECT_TRUE(arbol.estado().listadoNoDisponible);
  ASSERT_TRUE(arbol.copiaInstantanea());
  EXPECT_EQ(arbol.copiaInstantanea()->documentos.size(), 0u);
  EXPECT_FALSE(fs::exists(archivo)) << "nothing is saved";
  reloj.avanzar(24h);
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 1u);

  // The user's own documents: asked once, then remembered.
  EXPECT_EQ(arbol.misDocumentos(api()).documentos.size(), 2u);
  EXPECT_EQ(arbol.misDocumentos(api()).documentos.size(), 2u);
  EXPECT_EQ(pedidos("/api/drive/sync/arbol/mis-documentos"), 1u);
  EXPECT_EQ(arbol.documentos(1001, api()).documentos.size(), 2u);
  EXPECT_EQ(arbol.documentos(1001, api()).documentos.size(), 2u);
  EXPECT_EQ(pedidos("/api/drive/sync/arbol/1001"), 1u);
  EXPECT_EQ(arbol.copiaInstantanea()->completadaEn, std::nullopt);
  EXPECT_EQ(pedidos(kListado), 1u);

  // Another user starts from scratch, listing included.
  cambiarCorreo("otra@acme.test");
  arbol.asegurar(api());
  EXPECT_EQ(pedidos(kListado), 2u);
}

// The listing's third request (sent with a cursor) is refused as expired:
// once, the walk starts again; twice, the listing fails.
TEST_F(ArbolListadoPrueba, CursorVencido) {
  sembrar();
  for (const int rechazos : {1, 2}) {
    SCOPED_TRACE(rechazos);
    servicio.doble.olvidarSolicitudes();
    auto vistos = std::make_shared<std::atomic<int>>(0);
    servicio.doble.agregarManejador(
        [vistos, rechazos](const SolicitudGrabada& s) -> std::optional<Respuesta> {
          if (s.ruta != kListado) return std::nullopt;
          const int n = ++*vistos;
          if (n == 3 || (rechazos == 2 && n == 6)) {
            return Respuesta{400, {}, R"({"code":"cursorVencido","message":"vencido"})"};
          }
          return std::nullopt;
        });
    ArbolLocal local(std::nullopt, &ArbolLocal::duenioActual, reloj, estado);
    local.asegurar(api());
    const auto listado = rutasPedidas();
    ASSERT_GE(listado.size(), 4u);
    EXPECT_EQ(listado[3], kListado) << "the walk starts again without a cursor";
    if (rechazos == 1) {
      EXPECT_EQ(listado.size(), 6u);
      EXPECT_EQ(local.copiaInstantanea()->documentos.size(), 5u);
      EXPECT_EQ(registro.textos("arbol").back(),
                "listado completo: 5 llamadas, 5 documentos, 2 expedientes, 2 carpetas");
    } else {
      EXPECT_EQ(listado.size(), 6u);
      EXPECT_EQ(local.copiaInstantanea(), std::nullopt);
      EXPECT_EQ(registro.textos("arbol").back(),
                "listado completo fallido (ApiError.http(400)); los contenedores se sirven por "
                "expediente y se reintenta en 60 s");
    }
  }
}

TEST_F(ArbolListadoPrueba, BajasEntreDosListadosCompletos) {
  listadoFijo(pagina({expediente(55), expediente(77)}, {carpeta(9, 55), carpeta(10, std::nullopt)},
                     {doc(1, 55), doc(2, std::nullopt), doc(3, 77)}));
  arbol.asegurar(api());
  arbol.registrarEmitidos("orvel", {{55, "Cincuenta y cinco", "orvel"}, {77, "Setenta", "orvel"}},
                          {});
  const auto huellas = arbol.copiaInstantanea()->huellas;
  const auto emitidos = arbol.copiaInstantanea()->emitidos;

  // A week later folder 9 of expedient 55, personal folder 10, document 2 and
  // expedient 77 are gone, and document 3 comes without a container.
  listadoFijo(pagina({expediente(55)}, {}, {doc(1, 55), doc(3, 77, std::nullopt)},
                     {"orvel", "reclamacion"}));
  reloj.avanzar(8 * 24h);
  arbol.asegurar(api());
  const auto n = *arbol.copiaInstantanea();
  EXPECT_FALSE(n.documentos.contains(3));
  EXPECT_EQ(n.huellas, huellas);
  EXPECT_EQ(n.emitidos, emitidos);
  const std::vector<std::string> bajas = {"carp-0-10", "carp-55-9", "doc-2", "doc-3", "exp-77"};
  EXPECT_EQ(n.bajasPendientes, bajas);
  EXPECT_EQ(leerInstantanea(archivo)->bajasPendientes, bajas);
  EXPECT_EQ(estado.reclamaciones(), true);
  EXPECT_EQ(estado.compartidas(), false);

  // A process that starts now still has them to report.
  ArbolLocal reiniciado(archivo, &ArbolLocal::duenioActual, reloj, estado);
  EXPECT_EQ(reiniciado.tomarEliminadosPendientes(), bajas);
  EXPECT_TRUE(reiniciado.tomarEliminadosPendientes().empty());
  // This process hands each of them out once, though they were both in memory and on disk.
  EXPECT_EQ(arbol.tomarEliminadosPendientes(), bajas);
  EXPECT_TRUE(arbol.tomarEliminadosPendientes().empty());
  // Handed back, they go to the next caller; they leave the file only once confirmed.
  arbol.devolverEliminados({"doc-2", "exp-77"});
  EXPECT_EQ(arbol.tomarEliminadosPendientes(), (std::vector<std::string>{"doc-2", "exp-77"}));
  EXPECT_EQ(leerInstantanea(archivo)->bajasPendientes, bajas);
  arbol.confirmarEliminados({"doc-2"});
  EXPECT_EQ(leerInstantanea(archivo)->bajasPendientes,
            (std::vector<std::string>{"carp-0-10", "carp-55-9", "doc-3", "exp-77"}));
  arbol.confirmarEliminados(bajas);
  EXPECT_EQ(leerInstantanea(archivo)->bajasPendientes, std::nullopt);
  EXPECT_TRUE(arbol.tomarEliminadosPendientes().empty());
}

TEST_F(ArbolListadoPrueba, ElPrimerListadoNoInventaBajas) {
  // Built from per-expedient answers only: no completion time, no fingerprints kept.
  Instantanea vieja = instantaneaCon(ArbolLocal::duenioActual(), {expediente(55)}, {carpeta(9, 55)},
                                     {doc(1, 55), doc(99, 55)});
  vieja.huellas = MapaTextos{{"orvel", "h"}};
  escribirInstantanea(archivo, vieja);
  listadoFijo(pagina({expediente(55)}, {}, {doc(1, 55)}));
  arbol.asegurar(api());
  EXPECT_TRUE(arbol.tomarEliminadosPendientes().empty());
  EXPECT_EQ(arbol.copiaInstantanea()->huellas, std::nullopt);
  EXPECT_EQ(arbol.copiaInstantanea()->documentos.size(), 1u);
}

// While the pages come in, a change feed, registrations and emitted names
// write the snapshot the listing then replaces. What they wrote is not
// reported gone (the listing may have missed it), and a system whose
// expedients were written keeps no fingerprint, so that its next change pass
// compares them with the service again.
TEST_F(ArbolListadoPrueba, MientrasListaOtrosCambianLaInstantaneaYElListadoLaReemplaza) {
  listadoFijo(pagina({expediente(55)}, {}, {doc(1, 55), doc(2, 55)}));
  arbol.asegurar(api());
  arbol.registrarEmitidos("reclamacion", {}, {});
  reloj.avanzar(8 * 24h);
  listadoFijo(pagina({expediente(55)}, {}, {doc(1, 55)}));
  servicio.doble.retener("GET", kListado);
  auto listado = std::async(std::launch::async, [&] { arbol.asegurar(api()); });
  ASSERT_TRUE(servicio.doble.esperarEnVuelo(1));
  // Meanwhile: a change feed, a registration and emitted names.
  RespuestaCambios cambios;
  cambios.cursor = "mientras";
  cambios.cambios = {doc(5, 55)};
  cambios.carpetasCambios = std::vector<CarpetaSync>{carpeta(9, 55)};
  arbol.aplicar(cambios);
  arbol.registrarEmitidos("orvel", {{55, "Cinco", "orvel"}}, {});
  arbol.registrar({{88, "Ocho", "orvel"}});
  EXPECT_EQ(arbol.copiaInstantanea()->documentos.size(), 3u);
  servicio.doble.liberar();
  listado.get();
  const auto n = *arbol.copiaInstantanea();
  // The listing's snapshot wins; the names shown of the same owner survive.
  EXPECT_EQ(n.documentos.size(), 1u);
  EXPECT_FALSE(n.expedientes.contains(88));
  EXPECT_EQ(n.cursorCambios, "2026-01-15T09:00:00.000Z");
  EXPECT_EQ(n.emitidos->at("orvel"), (std::map<Entero, std::string>{{55, "Cinco"}}));
  ASSERT_TRUE(n.huellas);
  EXPECT_FALSE(n.huellas->contains("orvel"));
  EXPECT_EQ(n.huellas->at("reclamacion"), HuellaExpedientes::de({}));
  // Gone: only what the replaced snapshot held before the walk, untouched meanwhile.
  EXPECT_EQ(arbol.tomarEliminadosPendientes(), (std::vector<std::string>{"doc-2"}));
}

// A folder created between two pages of the walk, and seen by a change pass
// meanwhile: the walk missed it, but it is not reported gone, and the feed,
// asked from before the walk, brings it back.
TEST_F(ArbolListadoPrueba, LoCreadoEntreDosPaginasNoSeDaPorBorradoYElFeedLoTrae) {
  sembrar();
  arbol.asegurar(api());
  reloj.avanzar(8 * 24h);
  const std::string antes = firma().cursorCambios();
  auto enSegunda = std::make_shared<std::promise<void>>();
  auto seguir = std::make_shared<std::promise<void>>();
  auto vistas = std::make_shared<std::atomic<int>>(0);
  servicio.doble.agregarManejador([enSegunda, espera = seguir->get_future().share(),
                                   vistas](const SolicitudGrabada& s) -> std::optional<Respuesta> {
    if (s.ruta != kListado || s.consulta.empty() || ++*vistas != 1) return std::nullopt;
    enSegunda->set_value();
    espera.wait();
    return std::nullopt;
  });
  auto listado = std::async(std::launch::async, [&] { arbol.asegurar(api()); });
  ASSERT_EQ(enSegunda->get_future().wait_for(10s), std::future_status::ready);
  const auto nueva = firma().agregarCarpeta("Nueva", 1001);
  const std::vector<Sistema> sistemas = {Sistema::orvel, Sistema::reclamacion};
  arbol.aplicar(api().cambios(antes, sistemas, true));
  seguir->set_value();
  listado.get();

  EXPECT_TRUE(arbol.tomarEliminadosPendientes().empty());
  const auto n = *arbol.copiaInstantanea();
  EXPECT_FALSE(n.carpetas.contains(nueva));
  EXPECT_EQ(n.cursorCambios, antes);
  arbol.aplicar(api().cambios(arbol.cursorParaDelta(firma().cursorCambios()), sistemas, true));
  EXPECT_TRUE(arbol.copiaInstantanea()->carpetas.contains(nueva));
}

// Pages that say there is more without saying where, or that lead back where
// the walk has been: the listing fails, and the snapshot, with nothing
// reported gone, stays as it was.
TEST_F(ArbolListadoPrueba, UnPaginadoQueNoAvanzaHaceFallarElListado) {
  struct Caso {
    std::string nombre;
    // The cursor of each page; the page after the last says there is no more.
    std::vector<std::optional<std::string>> cursores;
  };
  const std::vector<Caso> casos = {
      {"sin cursor", {std::nullopt}},
      {"cursor vacío", {""}},
      {"el mismo cursor", {"a", "a"}},
      {"vuelve a un cursor anterior", {"a", "b", "a"}},
  };
  // The cursors of the current case, and the listing requests it answered.
  struct Guion {
    std::mutex cerrojo;
    std::vector<std::optional<std::string>> cursores;
    std::size_t vistas = 0;
  };
  auto guion = std::make_shared<Guion>();
  servicio.doble.agregarManejador([guion](const SolicitudGrabada& s) -> std::optional<Respuesta> {
    if (s.ruta != kListado) return std::nullopt;
    RespuestaListado p = pagina({expediente(55)}, {}, {doc(1, 55)});
    std::lock_guard bloqueo(guion->cerrojo);
    const std::size_t n = guion->vistas++;
    if (n < guion->cursores.size()) {
      p.hayMas = true;
      p.cursor = guion->cursores[n];
    }
    return Respuesta{200, {}, json::codificar(p)};
  });
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    {
      std::lock_guard bloqueo(guion->cerrojo);
      guion->cursores = caso.cursores;
      guion->vistas = 0;
    }
    Instantanea vieja =
        instantaneaCon(ArbolLocal::duenioActual(), {expediente(55)}, {}, {doc(1, 55), doc(2, 55)});
    vieja.completadaEn = reloj.ahora() - 8 * 24h;
    escribirInstantanea(archivo, vieja);
    ArbolLocal local(archivo, &ArbolLocal::duenioActual, reloj, estado);
    local.asegurar(api());
    {
      std::lock_guard bloqueo(guion->cerrojo);
      EXPECT_LE(guion->vistas, caso.cursores.size());
    }
    EXPECT_EQ(registro.textos("arbol").back(),
              "listado completo fallido (ApiError.respuestaInvalida); los contenedores se sirven "
              "por expediente y se reintenta en 60 s");
    EXPECT_EQ(local.copiaInstantanea(), vieja);
    EXPECT_TRUE(local.tomarEliminadosPendientes().empty());
  }
}

TEST_F(ArbolListadoPrueba, OtroDuenioDuranteElListadoDescartaElResultado) {
  sembrar();
  escribirInstantanea(archivo,
                      instantaneaCon(ArbolLocal::duenioActual(), {expediente(7)}, {}, {doc(1, 7)}));
  servicio.doble.retener("GET", kListado);
  auto listado = std::async(std::launch::async, [&] { arbol.asegurar(api()); });
  ASSERT_TRUE(servicio.doble.esperarEnVuelo(1));
  cambiarCorreo("otra@acme.test");
  servicio.doble.liberar();
  listado.get();  // no error
  // Neither the old owner's tree nor what was listed for them is kept.
  EXPECT_EQ(arbol.copiaInstantanea(), std::nullopt);
  EXPECT_FALSE(fs::exists(archivo));
  for (const auto& linea : registro.textos("arbol")) {
    EXPECT_FALSE(linea.starts_with("listado completo")) << linea;
  }
}

TEST_F(ArbolListadoPrueba, UnaRespuestaPedidaParaOtroDuenioNoSeRecuerda) {
  sembrar();
  servicio.doble.programar("GET", kListado, Falla{{404, {}, "{}"}});
  arbol.asegurar(api());
  servicio.doble.retener("GET", "/api/drive/sync/arbol/1001");
  auto respuesta = std::async(std::launch::async, [&] { return arbol.documentos(1001, api()); });
  ASSERT_TRUE(servicio.doble.esperarEnVuelo(1));
  cambiarCorreo("otra@acme.test");
  servicio.doble.liberar();
  EXPECT_EQ(respuesta.get().documentos.size(), 2u);  // the caller still gets its answer
  EXPECT_FALSE(arbol.copiaInstantanea() && arbol.copiaInstantanea()->expedientes.contains(1001));
}

TEST_F(ArbolListadoPrueba, MemorizarUnaRespuestaSinNombreNiSecciones) {
  servicio.doble.programar("GET", kListado, Falla{{404, {}, "{}"}});
  DocumentoSync borrado = doc(2, 150000);
  borrado.eliminado = true;
  CarpetaSync suelta = carpeta(5, std::nullopt);
  suelta.eliminado = true;
  RespuestaDocumentos r;
  r.success = true;
  r.documentos = {doc(1, 150000), borrado};
  r.carpetas = std::vector<CarpetaSync>{suelta};
  servicio.doble.responder("GET", "/api/drive/sync/arbol/150000", {200, {}, json::codificar(r)});

  const auto primera = arbol.documentos(150000, api());
  const auto n = *arbol.copiaInstantanea();
  const ExpedienteListado esperado{
      150000, "Expediente 150000", "reclamacion", {"documentos", "actuaciones"}};
  EXPECT_EQ(n.expedientes.at(150000), esperado);
  EXPECT_TRUE(n.expedientesCargados.contains(150000));
  EXPECT_TRUE(n.documentos.contains(1));
  EXPECT_FALSE(n.documentos.contains(2));
  EXPECT_EQ(n.carpetas.at(5).radicado, 150000);
  EXPECT_EQ(n.carpetas.at(5).eliminado, false);

  // Asked again: the snapshot answers, with what it remembered.
  const auto segunda = arbol.documentos(150000, api());
  EXPECT_EQ(pedidos("/api/drive/sync/arbol/150000"), 1u);
  EXPECT_EQ(segunda.nombre, "Expediente 150000");
  EXPECT_EQ(segunda.documentos.size(), 1u);
  EXPECT_EQ(segunda.carpetas->at(0).radicado, 150000);

  // A later answer with a name keeps the sections remembered when it brings none.
  r.nombre = "Reclamo de Ana";
  r.documentos = {doc(3, 150000)};
  r.carpetas.reset();
  servicio.doble.olvidarProgramas();
  servicio.doble.programar("GET", kListado, Falla{{404, {}, "{}"}});
  servicio.doble.responder("GET", "/api/drive/sync/arbol/150000", {200, {}, json::codificar(r)});
  Instantanea sinCargar = *arbol.copiaInstantanea();
  sinCargar.expedientesCargados.clear();
  escribirInstantanea(archivo, sinCargar);
  ArbolLocal otro(archivo, &ArbolLocal::duenioActual, reloj, estado);
  otro.documentos(150000, api());
  const auto m = *otro.copiaInstantanea();
  EXPECT_EQ(
      m.expedientes.at(150000),
      (ExpedienteListado{150000, "Reclamo de Ana", "reclamacion", {"documentos", "actuaciones"}}));
  EXPECT_EQ(m.documentos.size(), 1u) << "the expedient's old documents and folders are replaced";
  EXPECT_TRUE(m.carpetas.empty());
}

TEST_F(ArbolListadoPrueba, ExpedienteDeLaInstantaneaDelServicioOPorSistemas) {
  sembrar();
  firma().agregarExpediente(3003, "Tutela de Díaz", "reclamacion");
  servicio.doble.programar("GET", kListado, Falla{{404, {}, "{}"}});
  arbol.asegurar(api());

  // Answered by the service with its name: remembered.
  EXPECT_EQ(arbol.expediente(1001, api()).nombre, "Pérez contra Gómez");
  EXPECT_EQ(arbol.expediente(1001, api()).sistema, "orvel");
  EXPECT_EQ(pedidos("/api/drive/sync/arbol/1001"), 1u);

  // Answered without a name: searched in the systems' lists, the system the
  // radicado suggests first; a failing list moves on to the other.
  servicio.doble.responder("GET", "/api/drive/sync/arbol/3003",
                           {200, {}, R"({"success":true,"documentos":[]})"});
  servicio.doble.agregarManejador([](const SolicitudGrabada& s) -> std::optional<Respuesta> {
    for (const auto& [clave, valor] : s.consulta) {
      if (s.ruta == "/api/drive/sync/arbol" && clave == "sistema" && valor == "orvel") {
        return Respuesta{500, {}, "{}"};
      }
    }
    return std::nullopt;
  });
  servicio.doble.olvidarSolicitudes();
  const auto encontrado = arbol.expediente(3003, api());
  EXPECT_EQ(encontrado.nombre, "Tutela de Díaz");
  EXPECT_EQ(encontrado.sistema, "reclamacion");
  EXPECT_EQ(rutasPedidas(), (std::vector<std::string>{
                                "/api/drive/sync/arbol/3003", "/api/drive/sync/arbol sistema=orvel",
                                "/api/drive/sync/arbol sistema=reclamacion"}));

  // Nowhere to be found.
  servicio.doble.responder("GET", "/api/drive/sync/arbol/4004",
                           {200, {}, R"({"success":true,"documentos":[]})"});
  const auto noEsta = errorDe([&] { arbol.expediente(4004, api()); });
  EXPECT_EQ(noEsta, ApiError::http(404));

  // The expedient's own request failing is the caller's failure.
  servicio.doble.responder("GET", "/api/drive/sync/arbol/5005", {500, {}, "{}"});
  EXPECT_EQ(errorDe([&] { arbol.expediente(5005, api()); }), ApiError::http(500));
  EXPECT_EQ(errorDe([&] { arbol.documentos(5005, api()); }), ApiError::http(500));
}

}  // namespace
}  // namespace quorvia
