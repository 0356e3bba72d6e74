// Change passes through the provider's enumerators, in-process against the
// service double, with private collaborators (tree, root state, folder memory,
// pending-work store, expedient computation, executors) and the manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Compartido/ExpedientesHuella.h"
#include "Compartido/Fechas.h"
#include "Compartido/Ritmo429.h"
#include "Compartido/Sesion.h"
#include "Extension/AlmacenExtension.h"
#include "Extension/ArbolLocal.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/ExpedientesCambios.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/PendientesLocales.h"
#include "Extension/ProveedorArchivos.h"
#include "apoyo/reloj_manual.h"
#include "compartido/entorno_servicio.h"
#include "conductor_proveedor.h"
#include "firma.h"
#include "plataforma/registro.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;
namespace fp = plataforma::codigo_file_provider;

const std::string kRaiz(plataforma::kIdContenedorRaiz);
const std::string kConjuntoTrabajo(plataforma::kIdConjuntoTrabajo);
constexpr const char* kRutaCambios = "/api/drive/sync/cambios";

// What one change pass reported, with every observer call counted.
struct Entregado {
  std::vector<plataforma::ItemCompartido> actualizados;
  std::vector<std::string> eliminados;
  int didUpdate = 0;
  int didDelete = 0;
  int finales = 0;
  std::optional<std::string> ancla;
  bool masPorVenir = false;
  std::optional<plataforma::ErrorPlataforma> error;

  std::vector<std::string> idsActualizados() const {
    std::vector<std::string> ids;
    for (const auto& item : actualizados) ids.push_back(item->itemIdentifier());
    return ids;
  }
  const plataforma::ItemProveedor* item(const std::string& id) const {
    for (const auto& item : actualizados) {
      if (item->itemIdentifier() == id) return item.get();
    }
    return nullptr;
  }
};

class Grabador : public plataforma::ObservadorCambios {
 public:
  // `fallarAlRecibir`: a host that cannot take the updated items. `alTerminar`
  // runs inside the finishing call, as the host stores the anchor; what it
  // throws reaches the pass, as from a host that did not take it.
  Grabador(bool fallarAlRecibir, std::function<void()> alTerminar)
      : fallar_(fallarAlRecibir), alTerminar_(std::move(alTerminar)) {}

  void didUpdateItems(std::vector<plataforma::ItemCompartido> items) override {
    std::lock_guard bloqueo(cerrojo_);
    ++e_.didUpdate;
    if (fallar_) throw std::runtime_error("la réplica no pudo guardar los elementos");
    for (auto& item : items) e_.actualizados.push_back(std::move(item));
  }
  void didDeleteItems(std::vector<plataforma::IdentificadorItem> ids) override {
    std::lock_guard bloqueo(cerrojo_);
    ++e_.didDelete;
    for (auto& id : ids) e_.eliminados.push_back(std::move(id));
  }
  void finishEnumeratingChanges(plataforma::AnclaSincronizacion hasta, bool mas) override {
    std::lock_guard bloqueo(cerrojo_);
    e_.ancla = std::move(hasta);
    e_.masPorVenir = mas;
    terminar();
    if (alTerminar_) alTerminar_();
  }
  void finishEnumeratingWithError(plataforma::ErrorPlataforma error) override {
    std::lock_guard bloqueo(cerrojo_);
    e_.error = std::move(error);
    terminar();
  }
  std::future<void> fin() { return fin_.get_future(); }
  Entregado copia() const {
    std::lock_guard bloqueo(cerrojo_);
    return e_;
  }

 private:
  void terminar() {
    if (++e_.finales == 1) fin_.set_value();
  }
  const bool fallar_;
  const std::function<void()> alTerminar_;
  mutable std::mutex cerrojo_;
  Entregado e_;
  std::promise<void> fin_;
};

class EnumeracionCambiosPruebas : public ::testing::Test {
 protected:
  EnumeracionCambiosPruebas() {
    // Counters of an earlier test in this process must not reach this one's requests.
    InformeReconciliacion::compartido().tomar();
    auto e = std::make_shared<EntornoProveedor>();
    e->cliente = [this] { return servicio.cliente(compuerta); };
    e->arbol = &arbol;
    e->estado = &estado;
    e->memoria = memoria.get();
    e->tareas = &tareas;
    e->senalarEnumerador = [](const plataforma::DominioArchivos&, std::string_view) {};
    e->temporal = [this] { return servicio.entorno.raiz(); };
    e->pendientes = &pendientes;
    e->expedientes = &expedientes;
    entorno = e;
  }

  ~EnumeracionCambiosPruebas() override {
    proveedor.reset();
    tareas.esperarTodas();
    // Folder-memory saves and spaced-out expedient retries wait on the clock.
    reloj.avanzar(24h);
    tareasMemoria.esperarTodas();
    tareasExpedientes.esperarTodas();
    InformeReconciliacion::compartido().tomar();
  }

  // Creating it warms the tree with a full listing.
  ProveedorArchivos& crear() {
    proveedor = ProveedorArchivos::init({"quorvia", "Quorvia Drive", true}, entorno);
    tareas.esperarTodas();
    return *proveedor;
  }

  // One change pass; returns once the pass and what it does after its finish are over.
  Entregado cambios(const std::string& contenedor, const std::string& ancla,
                    bool fallarAlRecibir = false, std::function<void()> alTerminar = {}) {
    auto enumerador = proveedor->enumerator(contenedor);
    auto grabador = std::make_shared<Grabador>(fallarAlRecibir, std::move(alTerminar));
    auto fin = grabador->fin();
    enumerador->enumerateChanges(grabador, ancla);
    if (fin.wait_for(pruebas::kPlazoRespuesta) != std::future_status::ready) {
      ADD_FAILURE() << "la pasada de cambios no terminó";
    }
    tareas.esperarTodas();
    return grabador->copia();
  }

  std::string anclaActual(const std::string& contenedor) {
    int llamadas = 0;
    std::optional<std::string> ancla;
    proveedor->enumerator(contenedor)
        ->currentSyncAnchor([&](std::optional<plataforma::AnclaSincronizacion> a) {
          ++llamadas;
          ancla = std::move(a);
        });
    EXPECT_EQ(llamadas, 1);  // synchronously, once
    return ancla.value_or("");
  }

  // The "desde" and the reconciliation header of every change-feed request, in order.
  std::vector<std::string> desdes() const {
    std::vector<std::string> r;
    for (const auto& s : servicio.doble.solicitudes()) {
      if (s.ruta != kRutaCambios) continue;
      for (const auto& [clave, valor] : s.consulta) {
        if (clave == "desde") r.push_back(valor);
      }
    }
    return r;
  }
  std::vector<std::string> informes() const {
    std::vector<std::string> r;
    for (const auto& s : servicio.doble.solicitudes()) {
      if (s.ruta == kRutaCambios) r.push_back(s.cabecera("X-OrvelDrive-Reconciliado").value_or(""));
    }
    return r;
  }

  std::vector<std::string> lineasCambios() const { return registro.textos("cambios"); }

  pruebas::Firma& firma() { return servicio.doble.firma(); }

  pruebas::EntornoServicio servicio;
  plataforma::RegistroEnMemoria registro;
  pruebas::RelojManual reloj;
  Compuerta429 compuerta{reloj, [] { return 0.0; }};
  plataforma::Tareas tareasMemoria;
  plataforma::Tareas tareasExpedientes;
  std::shared_ptr<MemoriaCarpetas> memoria =
      MemoriaCarpetas::crear(preferenciasExtension(), tareasMemoria, reloj);
  PendientesLocales pendientes{preferenciasExtension()};
  EstadoRaiz estado{reloj};
  ArbolLocal arbol{std::nullopt, [] { return std::string("acme|ana"); }, reloj, estado};
  ExpedientesCambios expedientes{reloj, tareasExpedientes};
  std::shared_ptr<const EntornoProveedor> entorno;
  // Last: destroyed first, after waiting for every pass.
  plataforma::Tareas tareas;
  std::shared_ptr<ProveedorArchivos> proveedor;
};

pruebas::NuevoDocumento nuevoDocumento(std::string nombre, pruebas::Id radicado,
                                       std::optional<pruebas::Id> carpetaId = {}) {
  return pruebas::documentoNuevo(std::move(nombre), "X", radicado, carpetaId);
}

std::string carp(pruebas::Id radicado, pruebas::Id id) {
  return "carp-" + std::to_string(radicado) + "-" + std::to_string(id);
}
std::string doc(pruebas::Id id) { return "doc-" + std::to_string(id); }

// The firm of most tests: two judicial expedients, folders and documents in
// the first, one document of the user's own.
struct Sembrado {
  pruebas::Id pruebas = 0, contratos = 0, borrador = 0, anexos = 0, viejos = 0;
  pruebas::Id demanda = 0, foto = 0, nota = 0;
};

Sembrado sembrar(pruebas::Firma& f) {
  Sembrado s;
  f.agregarExpediente(120, "Pérez contra Gómez", "orvel");
  f.agregarExpediente(130, "Banco contra Ruiz", "orvel");
  s.pruebas = f.agregarCarpeta("Pruebas", 120);
  s.contratos = f.agregarCarpeta("Contratos", 120);
  s.borrador = f.agregarCarpeta("Borrador", 120);
  s.anexos = f.agregarCarpeta("Anexos", 120, s.borrador);
  s.viejos = f.agregarCarpeta("Viejos", 120);
  s.demanda = f.agregarDocumento(nuevoDocumento("demanda.pdf", 120));
  s.foto = f.agregarDocumento(nuevoDocumento("foto.jpg", 120, s.pruebas));
  s.nota = f.agregarDocumentoPersonal("nota.txt", "NOTA");
  return s;
}

// The root's part of every pass of this firm: no shares, no claims system.
const std::vector<std::string> kRaizActualizada = {"mis-documentos", "sistema-orvel"};
const std::vector<std::string> kRaizEliminada = {"compartidas"};

TEST_F(EnumeracionCambiosPruebas, ElAnclaEsLaHoraActualAlMomento) {
  crear();
  EXPECT_EQ(anclaActual(kConjuntoTrabajo), "2026-01-15T09:00:00.000Z");
  reloj.avanzar(1500ms);
  EXPECT_EQ(anclaActual("exp-120"), "2026-01-15T09:00:01.500Z");
}

// The firm changes between passes; each pass reports exactly what changed,
// and the reconciliation counters of one pass travel with the next request.
TEST_F(EnumeracionCambiosPruebas, LosCambiosDeLaFirmaLleganAlSistema) {
  const Sembrado s = sembrar(firma());
  crear();

  // The first pass from an anchor older than the whole firm shows all of it.
  const std::string a0 = anclaActual(kConjuntoTrabajo);
  const Entregado primera = cambios(kConjuntoTrabajo, a0);
  ASSERT_FALSE(primera.error) << primera.error->descripcion();
  EXPECT_EQ(primera.finales, 1);
  EXPECT_THAT(primera.idsActualizados(),
              ElementsAreArray(std::vector<std::string>{
                  "mis-documentos", "sistema-orvel", carp(120, s.pruebas), carp(120, s.contratos),
                  carp(120, s.borrador), carp(120, s.anexos), carp(120, s.viejos), doc(s.demanda),
                  doc(s.foto), doc(s.nota), std::string("exp-120"), std::string("exp-130")}));
  EXPECT_THAT(primera.eliminados, ElementsAreArray(kRaizEliminada));
  ASSERT_TRUE(primera.ancla);
  EXPECT_EQ(*primera.ancla, firma().cursorCambios());
  EXPECT_FALSE(primera.masPorVenir);

  // Nothing changed: only the root's fixed part, and the counters of the first pass.
  const Entregado segunda = cambios(kConjuntoTrabajo, *primera.ancla);
  EXPECT_THAT(segunda.idsActualizados(), ElementsAreArray(kRaizActualizada));
  EXPECT_THAT(segunda.eliminados, ElementsAreArray(kRaizEliminada));
  EXPECT_EQ(segunda.ancla, primera.ancla);
  EXPECT_THAT(informes(),
              ElementsAre("", "plataforma=mac;altas=2;bajas=0;renombres=0;diferidas=0"));

  // A renamed document, a document moved between folders, a new expedient, a
  // withdrawn one, a deleted folder with an unsent upload in its subfolder and
  // one without.
  pendientes.fallo(carp(120, s.anexos), "escrito.docx");
  firma().renombrarDocumento(s.demanda, "demanda final.pdf");
  firma().moverDocumento(s.foto, s.contratos);
  firma().agregarExpediente(140, "Nuevo cliente", "orvel");
  firma().ocultarExpediente(130);
  firma().eliminarCarpeta(s.borrador);
  firma().eliminarCarpeta(s.viejos);
  reloj.avanzar(3s);  // past the spacing of expedient lists

  const auto huellaAnterior = arbol.huellaEmitida("orvel");
  std::optional<std::string> huellaAlTerminar;
  const Entregado tercera = cambios(kRaiz, *segunda.ancla, false,
                                    [&] { huellaAlTerminar = arbol.huellaEmitida("orvel"); });
  ASSERT_FALSE(tercera.error) << tercera.error->descripcion();
  EXPECT_EQ(tercera.didUpdate, 1);
  EXPECT_EQ(tercera.didDelete, 1);
  EXPECT_EQ(tercera.finales, 1);
  EXPECT_THAT(tercera.idsActualizados(), ElementsAre("mis-documentos", "sistema-orvel",
                                                     doc(s.demanda), doc(s.foto), "exp-140"));
  ASSERT_TRUE(tercera.item(doc(s.demanda)));
  EXPECT_EQ(tercera.item(doc(s.demanda))->filename(), "demanda final.pdf");
  EXPECT_EQ(tercera.item(doc(s.demanda))->parentItemIdentifier(), "sec-120-documentos");
  EXPECT_EQ(tercera.item(doc(s.foto))->parentItemIdentifier(), carp(120, s.contratos));
  EXPECT_EQ(tercera.item("exp-140")->parentItemIdentifier(), "sistema-orvel");
  // The folder with the unsent file stays, and so does the deleted folder
  // holding it; the other goes, then the withdrawn expedient.
  EXPECT_THAT(tercera.eliminados, ElementsAre("compartidas", carp(120, s.viejos), "exp-130"));
  for (const pruebas::Id conservada : {s.borrador, s.anexos}) {
    EXPECT_THAT(lineasCambios(),
                Contains("carpeta " + carp(120, conservada) +
                         " borrada en el servidor pero tiene algo sin subir: se conserva"));
  }
  EXPECT_THAT(lineasCambios(),
              Contains("enumerateChanges: fin, 5 actualizados y 3 eliminados (1 y 1 carpetas de "
                       "expediente)"));
  // The expedients were registered only after the finish, and the withdrawn
  // one's contents left the snapshot with that registration.
  EXPECT_EQ(huellaAlTerminar, huellaAnterior);
  EXPECT_NE(arbol.huellaEmitida("orvel"), huellaAnterior);
  EXPECT_FALSE(arbol.respuestaLocal(130));
  // A deleted folder is forgotten: it leaves no ghost wherever it turns up.
  EXPECT_EQ(memoria->fantasma(s.viejos, 121), std::nullopt);

  // Nothing new; the third pass's counters ride with this request.
  const Entregado cuarta = cambios(kConjuntoTrabajo, *tercera.ancla);
  EXPECT_THAT(cuarta.idsActualizados(), ElementsAreArray(kRaizActualizada));
  EXPECT_THAT(cuarta.eliminados, ElementsAreArray(kRaizEliminada));
  EXPECT_EQ(informes().back(), "plataforma=mac;altas=1;bajas=1;renombres=0;diferidas=0");

  // Once the file went up, the kept folders are reported deleted, once.
  pendientes.subio(carp(120, s.anexos), "escrito.docx");
  const Entregado quinta = cambios(kConjuntoTrabajo, *cuarta.ancla);
  EXPECT_THAT(quinta.eliminados,
              UnorderedElementsAre("compartidas", carp(120, s.borrador), carp(120, s.anexos)));
  const Entregado sexta = cambios(kConjuntoTrabajo, *quinta.ancla);
  EXPECT_THAT(sexta.eliminados, ElementsAreArray(kRaizEliminada));
  EXPECT_THAT(sexta.idsActualizados(), ElementsAreArray(kRaizActualizada));
}

TEST_F(EnumeracionCambiosPruebas, CualquierContenedorDaLosMismosCambios) {
  const Sembrado s = sembrar(firma());
  crear();
  const std::string ancla = anclaActual(kConjuntoTrabajo);
  // Each pass from the same anchor, with nothing changed in between.
  const Entregado referencia = cambios(kConjuntoTrabajo, ancla);
  for (const std::string& contenedor :
       {kRaiz, std::string("exp-120"), carp(120, s.pruebas), std::string("desconocido")}) {
    SCOPED_TRACE(contenedor);
    reloj.avanzar(3s);
    // The expedient folders were registered by the first pass: they are not new any more.
    const Entregado e = cambios(contenedor, ancla);
    std::vector<std::string> esperados = referencia.idsActualizados();
    esperados.erase(std::remove_if(esperados.begin(), esperados.end(),
                                   [](const std::string& id) { return id.starts_with("exp-"); }),
                    esperados.end());
    EXPECT_THAT(e.idsActualizados(), ElementsAreArray(esperados));
    EXPECT_EQ(e.eliminados, referencia.eliminados);
    EXPECT_EQ(e.ancla, referencia.ancla);
  }
}

// A folder moved from expedient 120 to the user's own documents: its new
// identifier is updated and its old one deleted, unless the old one still
// holds an unsent file; then it stays until the file went up.
TEST_F(EnumeracionCambiosPruebas, UnaCarpetaQueCambiaDeLadoSeConservaMientrasTengaAlgoSinSubir) {
  sembrar(firma());
  crear();
  for (const bool pendiente : {false, true}) {
    SCOPED_TRACE(pendiente ? "con algo sin subir" : "sin nada pendiente");
    // A folder of its own per case, handed out under 120 first.
    const pruebas::Id carpeta = firma().agregarCarpeta(pendiente ? "Con" : "Sin", 120);
    const std::string viejo = carp(120, carpeta);
    const Entregado antes = cambios(kConjuntoTrabajo, anclaActual(kConjuntoTrabajo));
    ASSERT_THAT(antes.idsActualizados(), Contains(viejo));
    if (pendiente) pendientes.fallo(viejo, "alegato.docx");
    firma().moverCarpetaA(carpeta, std::nullopt);
    reloj.avanzar(3s);

    const Entregado e = cambios(kConjuntoTrabajo, *antes.ancla);
    EXPECT_THAT(e.idsActualizados(), Contains(carp(0, carpeta)));
    const std::string linea =
        "carpeta " + viejo + " cambió de lado pero tiene algo sin subir: se conserva";
    if (!pendiente) {
      EXPECT_THAT(e.eliminados, Contains(viejo));
      EXPECT_THAT(lineasCambios(), Not(Contains(linea)));
      continue;
    }
    EXPECT_THAT(e.eliminados, Not(Contains(viejo)));
    EXPECT_THAT(lineasCambios(), Contains(linea));
    const Entregado todavia = cambios(kConjuntoTrabajo, *e.ancla);
    EXPECT_THAT(todavia.eliminados, Not(Contains(viejo)));
    pendientes.subio(viejo, "alegato.docx");
    const Entregado despues = cambios(kConjuntoTrabajo, *todavia.ancla);
    EXPECT_THAT(despues.eliminados, Contains(viejo));
  }
}

// The host fails to take the updates: the pass ends with one error, and
// neither the expedient registrations nor the folder memory move, so the next
// pass reports the same changes again.
TEST_F(EnumeracionCambiosPruebas, UnaPasadaQueFallaAMitadNoConfirmaNada) {
  const Sembrado s = sembrar(firma());
  crear();
  const Entregado base = cambios(kConjuntoTrabajo, anclaActual(kConjuntoTrabajo));
  const auto huella = arbol.huellaEmitida("orvel");
  ASSERT_TRUE(huella);

  firma().agregarExpediente(140, "Nuevo cliente", "orvel");
  firma().moverCarpetaA(s.pruebas, std::nullopt);
  reloj.avanzar(3s);
  const Entregado fallida = cambios(kConjuntoTrabajo, *base.ancla, /*fallarAlRecibir=*/true);
  EXPECT_EQ(fallida.finales, 1);
  ASSERT_TRUE(fallida.error);
  EXPECT_EQ(fallida.error->dominio(), plataforma::kDominioFileProvider);
  EXPECT_EQ(fallida.error->codigo(), fp::servidorInalcanzable);
  EXPECT_FALSE(fallida.ancla);
  EXPECT_EQ(fallida.didDelete, 0);
  EXPECT_EQ(arbol.huellaEmitida("orvel"), huella);
  EXPECT_EQ(memoria->fantasma(s.pruebas, std::nullopt), carp(120, s.pruebas));

  // The system asks again from the anchor it kept.
  reloj.avanzar(3s);
  const Entregado otra = cambios(kConjuntoTrabajo, *base.ancla);
  ASSERT_FALSE(otra.error);
  EXPECT_THAT(otra.idsActualizados(), Contains("exp-140"));
  EXPECT_THAT(otra.idsActualizados(), Contains(carp(0, s.pruebas)));
  EXPECT_THAT(otra.eliminados, Contains(carp(120, s.pruebas)));
  EXPECT_NE(arbol.huellaEmitida("orvel"), huella);
  EXPECT_EQ(memoria->fantasma(s.pruebas, std::nullopt), std::nullopt);
}

// A personal document with a folder path and no folder id goes into the
// personal folder of that path; without the personal listing, to the top of
// "1. Mis documentos".
TEST_F(EnumeracionCambiosPruebas, UnDocumentoPersonalConRutaVaASuCarpeta) {
  // No full listing: the personal folders come from the service on each pass.
  pruebas::Falla sinListado;
  sinListado.respuesta.estado = 500;
  servicio.doble.programar("GET", "/api/drive/sync/listado", sinListado);
  const pruebas::Id mias = firma().agregarCarpetaPersonal("Mías");
  crear();
  ASSERT_FALSE(arbol.copiaInstantanea());
  pruebas::Respuesta feed;
  feed.cuerpo = R"({"success":true,"cambios":[{"id":900,"nombre":"acta.pdf","carpeta":"Mías",)"
                R"("updatedAt":"2026-01-15T08:00:00.000Z","eliminado":false}],)"
                R"("carpetasCambios":[],"cursor":"2026-01-15T08:00:00.000Z","hayMas":false})";
  servicio.doble.responder("GET", kRutaCambios, feed);

  struct Caso {
    bool listadoPersonalFalla;
    std::string contenedor;
  };
  for (const Caso& caso : {Caso{true, "mis-documentos"}, Caso{false, carp(0, mias)}}) {
    SCOPED_TRACE(caso.contenedor);
    if (caso.listadoPersonalFalla) {
      pruebas::Falla falla;
      falla.respuesta.estado = 500;
      falla.veces = 1;
      servicio.doble.programar("GET", "/api/drive/sync/arbol/mis-documentos", falla);
    }
    const Entregado e = cambios(kConjuntoTrabajo, anclaActual(kConjuntoTrabajo));
    ASSERT_FALSE(e.error);
    ASSERT_TRUE(e.item(doc(900)));
    EXPECT_EQ(e.item(doc(900))->parentItemIdentifier(), caso.contenedor);
  }
}

// Deletions found by a later full listing are handed over once, also after a
// pass whose feed failed; a folder among them holding an unsent file stays.
TEST_F(EnumeracionCambiosPruebas, LasBajasDelListadoSeEntreganUnaVezSalvoLoQueTieneAlgoSinSubir) {
  const Sembrado s = sembrar(firma());
  crear();
  cambios(kConjuntoTrabajo, anclaActual(kConjuntoTrabajo));
  pendientes.fallo(carp(120, s.contratos), "poder.pdf");
  firma().eliminarCarpeta(s.contratos);
  firma().eliminarCarpeta(s.viejos);
  firma().eliminarDocumento(s.demanda);
  // A week later the tree is listed in full again and misses them.
  reloj.avanzar(8 * 24h);
  arbol.asegurar(servicio.cliente(compuerta));
  ASSERT_THAT(arbol.estado().eliminadosPendientes, Not(IsEmpty()));
  // The feed itself has nothing after this point.
  const std::string ancla = firma().cursorCambios();

  pruebas::Falla falla;
  falla.respuesta.estado = 503;
  falla.veces = 1;
  servicio.doble.programar("GET", kRutaCambios, falla);
  ASSERT_TRUE(cambios(kConjuntoTrabajo, ancla).error);

  const Entregado e = cambios(kConjuntoTrabajo, ancla);
  ASSERT_FALSE(e.error);
  EXPECT_THAT(e.eliminados, ElementsAre("compartidas", carp(120, s.viejos), doc(s.demanda)));
  EXPECT_THAT(lineasCambios(),
              Contains("carpeta " + carp(120, s.contratos) +
                       " borrada en el servidor pero tiene algo sin subir: se conserva"));
  EXPECT_THAT(cambios(kConjuntoTrabajo, ancla).eliminados, ElementsAreArray(kRaizEliminada));
  pendientes.subio(carp(120, s.contratos), "poder.pdf");
  EXPECT_THAT(cambios(kConjuntoTrabajo, ancla).eliminados,
              ElementsAre("compartidas", carp(120, s.contratos)));
}

// The system does not take a pass (the host stopped waiting for it, or could
// not store it): its finish fails. What the pass took for itself, the full
// listing's deletions and a kept folder free to go, goes to the next pass,
// and so do its expedient changes.
TEST_F(EnumeracionCambiosPruebas, LoQueElSistemaNoTomaPasaALaPasadaSiguiente) {
  const Sembrado s = sembrar(firma());
  crear();
  cambios(kConjuntoTrabajo, anclaActual(kConjuntoTrabajo));
  const auto huella = arbol.huellaEmitida("orvel");
  const std::string libre = carp(120, 999);
  pendientes.anotarConservada(libre);
  firma().eliminarDocumento(s.demanda);
  firma().agregarExpediente(140, "Nuevo cliente", "orvel");
  reloj.avanzar(8 * 24h);
  arbol.asegurar(servicio.cliente(compuerta));
  // The feed itself has nothing after this point.
  const std::string ancla = firma().cursorCambios();

  const Entregado noTomada = cambios(kConjuntoTrabajo, ancla, false, [] {
    throw plataforma::ErrorPlataforma(plataforma::kDominioPosix, ETIMEDOUT,
                                      "el anfitrión ya no espera estos cambios");
  });
  EXPECT_EQ(noTomada.finales, 1);
  EXPECT_THAT(noTomada.eliminados, ElementsAre("compartidas", doc(s.demanda), libre));
  EXPECT_THAT(noTomada.idsActualizados(), Contains("exp-140"));
  EXPECT_EQ(arbol.huellaEmitida("orvel"), huella);

  reloj.avanzar(3s);
  const Entregado siguiente = cambios(kConjuntoTrabajo, ancla);
  EXPECT_THAT(siguiente.eliminados, ElementsAre("compartidas", doc(s.demanda), libre));
  EXPECT_THAT(siguiente.idsActualizados(), Contains("exp-140"));
  reloj.avanzar(3s);
  const Entregado despues = cambios(kConjuntoTrabajo, ancla);
  EXPECT_THAT(despues.eliminados, ElementsAreArray(kRaizEliminada));
  EXPECT_THAT(despues.idsActualizados(), ElementsAreArray(kRaizActualizada));
}

// Each kept folder goes once neither it nor a kept folder below it holds
// unsent work: an upload that never goes up holds its own folder and the ones
// above it, not every kept folder. A pass with nothing to change leaves the
// stored kept folders alone.
TEST_F(EnumeracionCambiosPruebas, CadaCarpetaConservadaSeVaCuandoNadaDebajoEsperaSubir) {
  const Sembrado s = sembrar(firma());
  crear();
  const Entregado base = cambios(kConjuntoTrabajo, anclaActual(kConjuntoTrabajo));
  // Borrador holds Anexos; Contratos is apart. Each holds an unsent upload.
  pendientes.fallo(carp(120, s.anexos), "escrito.docx");
  pendientes.fallo(carp(120, s.contratos), "poder.pdf");
  firma().eliminarCarpeta(s.borrador);
  firma().eliminarCarpeta(s.contratos);
  reloj.avanzar(3s);
  const Entregado borradas = cambios(kConjuntoTrabajo, *base.ancla);
  EXPECT_THAT(borradas.eliminados, ElementsAreArray(kRaizEliminada));

  // Nothing changed: the stored kept folders are not written again.
  const std::string clave = pendientes.nombreConservadas;
  preferenciasExtension().poner(clave, std::vector<std::string>{"marca"});
  const Entregado igual = cambios(kConjuntoTrabajo, *borradas.ancla);
  EXPECT_THAT(igual.eliminados, ElementsAreArray(kRaizEliminada));
  EXPECT_EQ(preferenciasExtension().textos(clave), std::vector<std::string>{"marca"});

  // Contratos' upload went up; Anexos' never does. Contratos goes alone.
  pendientes.subio(carp(120, s.contratos), "poder.pdf");
  const Entregado una = cambios(kConjuntoTrabajo, *igual.ancla);
  EXPECT_THAT(una.eliminados, ElementsAre("compartidas", carp(120, s.contratos)));
  pendientes.subio(carp(120, s.anexos), "escrito.docx");
  const Entregado resto = cambios(kConjuntoTrabajo, *una.ancla);
  EXPECT_THAT(resto.eliminados,
              UnorderedElementsAre("compartidas", carp(120, s.borrador), carp(120, s.anexos)));
}

// Failures before anything was reported: one translated error, nothing changed.
TEST_F(EnumeracionCambiosPruebas, SinSesionOSinFeedTerminaConUnErrorYNoCambiaNada) {
  sembrar(firma());
  crear();
  const Entregado base = cambios(kConjuntoTrabajo, anclaActual(kConjuntoTrabajo));
  const auto cursor = arbol.copiaInstantanea()->cursorCambios;
  firma().agregarExpediente(140, "Nuevo cliente", "orvel");
  reloj.avanzar(3s);

  pruebas::Falla falla;
  falla.respuesta.estado = 500;
  falla.veces = 1;
  servicio.doble.programar("GET", kRutaCambios, falla);
  const Entregado sinFeed = cambios(kConjuntoTrabajo, *base.ancla);
  EXPECT_EQ(sinFeed.finales, 1);
  ASSERT_TRUE(sinFeed.error);
  EXPECT_EQ(sinFeed.error->codigo(), fp::servidorInalcanzable);
  EXPECT_EQ(sinFeed.didUpdate + sinFeed.didDelete, 0);
  EXPECT_EQ(arbol.copiaInstantanea()->cursorCambios, cursor);

  Sesion::borrarClave();
  const auto pedidas = desdes().size();
  const Entregado sinSesion = cambios(kConjuntoTrabajo, *base.ancla);
  EXPECT_EQ(sinSesion.finales, 1);
  ASSERT_TRUE(sinSesion.error);
  EXPECT_EQ(sinSesion.error->codigo(), fp::noAutenticado);
  EXPECT_EQ(sinSesion.didUpdate + sinSesion.didDelete, 0);
  EXPECT_EQ(desdes().size(), pedidas);
  EXPECT_EQ(lineasCambios().front(), "enumerateChanges: inicio");
}

// Where a pass asks the feed from, and how it ends a feed with more to come.
TEST_F(EnumeracionCambiosPruebas, ElFeedSePideDesdeElPuntoMasAntiguoYSigueMientrasHayaMas) {
  sembrar(firma());
  crear();
  const std::string cursorArbol = *arbol.copiaInstantanea()->cursorCambios;

  // Not UTF-8: the whole history. A newer anchor than the snapshot: the snapshot's cursor.
  cambios(kConjuntoTrabajo, std::string("\xff\xfe", 2));
  const std::string despues = FechasIso8601::escribir(*FechasIso8601::leer(cursorArbol) + 1h);
  cambios(kConjuntoTrabajo, despues);
  const std::string antes = "2020-01-01T00:00:00.000Z";
  cambios(kConjuntoTrabajo, antes);
  const auto pedidas = desdes();
  ASSERT_EQ(pedidas.size(), 3u);
  EXPECT_EQ(pedidas[0], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(pedidas[1], firma().cursorCambios());  // the first pass moved the snapshot's cursor
  EXPECT_EQ(pedidas[2], antes);

  // Pages of one change: each finishes with more to come until the last.
  auto ajustes = firma().ajustes();
  ajustes.paginaCambios = 2;
  firma().fijarAjustes(ajustes);
  Entregado e = cambios(kConjuntoTrabajo, antes);
  int pasadas = 1;
  while (e.masPorVenir && pasadas < 20) {
    ASSERT_TRUE(e.ancla);
    e = cambios(kConjuntoTrabajo, *e.ancla);
    ++pasadas;
  }
  EXPECT_GT(pasadas, 2);
  EXPECT_FALSE(e.masPorVenir);
  EXPECT_EQ(e.ancla, firma().cursorCambios());
}

}  // namespace
}  // namespace quorvia
