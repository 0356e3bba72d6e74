// The root's optional folders against the service double: the claims probe,
// the shares probe with its 300-second memory, and the root's items for a
// listing and for a change pass.
#include "Extension/EstadoRaiz.h"

#include <gtest/gtest.h>

#include <chrono>

#include "Compartido/ApiError.h"
#include "Extension/RaizDrive.h"
#include "apoyo/reloj_manual.h"
#include "compartido/entorno_servicio.h"
#include "firma.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using pruebas::Falla;

// The claims tree route. A claims probe asks it with the query sistema=reclamacion, as the first
// test checks, so counting this route counts claims probes.
constexpr const char* kArbol = "/api/drive/sync/arbol";
constexpr const char* kCompartidas = "/api/drive/sync/compartidas";

// Keeps the items' order, so comparing these lists also checks the order of the root folders, not
// just which ones are there.
std::vector<std::string> nombres(const std::vector<ItemArchivo>& items) {
  std::vector<std::string> r;
  for (const auto& item : items) r.push_back(item.filename());
  return r;
}

class EstadoRaizPrueba : public ::testing::Test {
 protected:
  // Builds a new client on each call, all going through the one shared compuerta. What the tests
  // check lives in estado, not in the client.
  ApiCliente api() { return servicio.cliente(compuerta); }
  // Counts only the recorded requests whose route equals the given one exactly. Query pairs are
  // kept apart in consulta, so they never split the count.
  std::size_t pedidos(std::string_view ruta) const {
    std::size_t n = 0;
    for (const auto& s : servicio.doble.solicitudes()) n += s.ruta == ruta;
    return n;
  }
  // Programs a GET failure on that route with the given status, no headers and the body "{}".
  void fallar(const char* ruta, int estado) {
    servicio.doble.programar("GET", ruta, Falla{{estado, {}, "{}"}});
  }
  // Runs the call and hands back whatever it threw, or nullptr if it returned. A test can then
  // rethrow the error and compare it.
  std::exception_ptr fallo(const std::function<void()>& llamada) {
    try {
      llamada();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Members are built in the order they are declared. reloj must come before compuerta and estado,
  // which are built from it.
  pruebas::EntornoServicio servicio;
  pruebas::RelojManual reloj;
  Compuerta429 compuerta{reloj};
  EstadoRaiz estado{reloj};
};

// The two root folders that appear in every listing and change pass below.
const std::vector<std::string> kFijas = {"1. Mis documentos", "2. Procesos judiciales"};

TEST_F(EstadoRaizPrueba, ReclamacionesConUnaPaginaVaciaAparecen) {
  // The firm has no claims expedients at all, but the claims tree answers.
  EXPECT_EQ(nombres(RaizDrive::items(api(), estado)),
            (std::vector<std::string>{"1. Mis documentos", "2. Procesos judiciales",
                                      "4. Reclamaciones"}));
  // reclamaciones() is tri-state: true after a successful probe, false after a refusal, nullopt
  // while the question is still open.
  EXPECT_EQ(estado.reclamaciones(), true);
  ASSERT_EQ(pedidos(kArbol), 1u);
  const auto pedido = servicio.doble.solicitudes().back();
  EXPECT_EQ(pedido.consulta, (pruebas::Pares{{"sistema", "reclamacion"}}));
}

TEST_F(EstadoRaizPrueba, UnCuatrocientosTresOcultaReclamacionesHastaUnListadoCompleto) {
  fallar(kArbol, 403);
  EXPECT_EQ(nombres(RaizDrive::items(api(), estado)), kFijas);
  EXPECT_EQ(nombres(RaizDrive::items(api(), estado)), kFijas);
  // The second listing reuses the remembered 403 as false and does not probe again.
  EXPECT_EQ(pedidos(kArbol), 1u) << "a refusal is remembered";
  EXPECT_EQ(estado.reclamaciones(), false);
  // A change pass says nothing about the claims folder (the user has no shares either).
  const auto cambios = RaizDrive::cambios(api(), estado);
  EXPECT_EQ(nombres(cambios.actualizados), kFijas);
  // With no shares in the double, the change pass reports the "compartidas" folder as deleted.
  EXPECT_EQ(cambios.eliminados, std::vector<std::string>{"compartidas"});

  // A full listing that reports claims present (first argument true) sets the state directly. The
  // next listing shows the folder with no new probe, so the count stays at 1.
  estado.fijarDesdeListado(true, false, reloj.marca());
  EXPECT_EQ(nombres(RaizDrive::items(api(), estado)).back(), "4. Reclamaciones");
  EXPECT_EQ(pedidos(kArbol), 1u);
}

TEST_F(EstadoRaizPrueba, OtrosFallosDejanLaPreguntaAbierta) {
  for (const int status : {500, 404}) {
    SCOPED_TRACE(status);
    // Clears the failure programmed in the previous round, so each status is tested on its own.
    servicio.doble.olvidarProgramas();
    fallar(kArbol, status);
    const auto error = fallo([&] { RaizDrive::items(api(), estado); });
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const ApiError& e) {
      EXPECT_EQ(e, ApiError::http(status));
    }
    EXPECT_EQ(estado.reclamaciones(), std::nullopt);
    // A change pass ignores the failure.
    const auto cambios = RaizDrive::cambios(api(), estado);
    // Only the fixed folders come back: the failed probe adds neither claims nor a deletion.
    EXPECT_EQ(nombres(cambios.actualizados), kFijas);
  }
  servicio.doble.olvidarProgramas();
  // The failures left the state open, so a direct probe asks again and now finds the claims tree
  // present.
  EXPECT_EQ(estado.tieneReclamaciones(api()).caso, SondaRaiz::Caso::presente);
}

TEST_F(EstadoRaizPrueba, LasCompartidasSeRecuerdanTrescientosSegundos) {
  servicio.doble.firma().agregarCompartida("De Luis", "luis@acme.test");
  const std::vector<std::string> conCompartidas = {"1. Mis documentos", "2. Procesos judiciales",
                                                   "3. Carpetas compartidas", "4. Reclamaciones"};
  EXPECT_EQ(nombres(RaizDrive::items(api(), estado)), conCompartidas);
  // Worked timing: at 100 s the shares answer is still remembered; at 301 s it is past 300 s and
  // is asked again.
  reloj.avanzar(100s);
  EXPECT_EQ(nombres(RaizDrive::items(api(), estado)), conCompartidas);
  EXPECT_EQ(pedidos(kCompartidas), 1u);
  reloj.avanzar(201s);
  RaizDrive::items(api(), estado);
  EXPECT_EQ(pedidos(kCompartidas), 2u);
  EXPECT_EQ(estado.compartidasSondeadaEn(), reloj.marca());

  // Known present, a failing request 400 s later keeps them and waits another 300 s.
  reloj.avanzar(400s);
  fallar(kCompartidas, 500);
  EXPECT_EQ(nombres(RaizDrive::items(api(), estado)), conCompartidas);
  EXPECT_EQ(pedidos(kCompartidas), 3u);
  EXPECT_EQ(estado.compartidasSondeadaEn(), reloj.marca());
  // The failed probe at the last step still reset the timestamp. So 299 s later nothing is asked,
  // and at exactly 300 s the fourth request goes out.
  reloj.avanzar(299s);
  RaizDrive::items(api(), estado);
  EXPECT_EQ(pedidos(kCompartidas), 3u);
  reloj.avanzar(1s);
  RaizDrive::items(api(), estado);
  EXPECT_EQ(pedidos(kCompartidas), 4u);
}

TEST_F(EstadoRaizPrueba, CompartidasDesconocidasYFallidas) {
  fallar(kCompartidas, 500);
  EXPECT_TRUE(fallo([&] { RaizDrive::items(api(), estado); }));
  // The listing threw before it reached the claims tree.
  EXPECT_EQ(pedidos(kArbol), 0u) << "the shares are asked first";
  EXPECT_EQ(estado.compartidas(), std::nullopt);
  // In a change pass the failure reports nothing about the shares folder.
  const auto cambios = RaizDrive::cambios(api(), estado);
  // The claims tree still answers, so claims show up. The failed shares probe leaves that folder
  // out of both lists.
  EXPECT_EQ(nombres(cambios.actualizados),
            (std::vector<std::string>{"1. Mis documentos", "2. Procesos judiciales",
                                      "4. Reclamaciones"}));
  EXPECT_TRUE(cambios.eliminados.empty());
}

TEST_F(EstadoRaizPrueba, SinCompartidasElCambioLasBorra) {
  const auto cambios = RaizDrive::cambios(api(), estado);
  EXPECT_EQ(cambios.eliminados, std::vector<std::string>{"compartidas"});
  EXPECT_EQ(estado.compartidas(), false);
  // A listing of the shares tells the root as well.
  estado.fijarCompartidas(true, reloj.marca());
  const auto despues = RaizDrive::cambios(api(), estado);
  EXPECT_TRUE(despues.eliminados.empty());
  EXPECT_EQ(despues.actualizados[2].itemIdentifier(), "compartidas");
  EXPECT_EQ(despues.actualizados[3].itemIdentifier(), "sistema-reclamacion");
}

}  // namespace
}  // namespace quorvia
