#include "Extension/ExpedientesCambios.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "Compartido/Ritmo429.h"
#include "apoyo/oyente_anfitrion.h"
#include "apoyo/reloj_manual.h"
#include "compartido/entorno_servicio.h"
#include "firma.h"
#include "plataforma/archivos.h"
#include "plataforma/registro.h"
#include "plataforma/tareas.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
using Clase = ItemArchivo::Clase;
using Registro = ExpedientesCambios::Registro;

const plataforma::DominioArchivos kDominio{"quorvia", "Quorvia Drive", true};
constexpr const char* kRutaArbol = "/api/drive/sync/arbol";

// The line the drive host receives when the working set is signalled.
boost::json::value senalConjuntoTrabajo() {
  return boost::json::value{{"senal", "signalEnumerator"},
                            {"dominio", "quorvia"},
                            {"identificador", plataforma::kIdConjuntoTrabajo}};
}

// A connected user against the service double (a firm with two judicial
// expedients and one claim), the domain registered, a manual clock, an
// in-memory snapshot and a private computation with its own counters.
class ExpedientesCambiosPruebas : public ::testing::Test {
 protected:
  ExpedientesCambiosPruebas() {
    auto u = plataforma::UbicacionesGestor::delUsuario();
    u.extension = servicio.entorno.raiz() / "OrvelDriveExtension.so";
    plataforma::escribirAtomico(*u.extension, "ELF");
    plataforma::GestorArchivos::add(kDominio, u);
    firma().agregarExpediente(1001, "Gómez contra Pérez", "orvel");
    firma().agregarExpediente(1002, "Acme S.A.", "orvel");
    firma().agregarExpediente(150001, "Reclamo Ruiz", "reclamacion");
  }
  // A retry still asleep would outlive the objects it uses.
  ~ExpedientesCambiosPruebas() override { esperarTareas(); }

  pruebas::Firma& firma() { return servicio.doble.firma(); }

  // The fingerprints the service sends with its change feed now.
  HuellasExpedientesSync huellasDelServicio() {
    auto huellas =
        api.cambios("2000-01-01T00:00:00.000Z", {Sistema::orvel, Sistema::reclamacion}, false)
            .expedientes;
    EXPECT_TRUE(huellas.has_value());
    return huellas.value_or(HuellasExpedientesSync{});
  }

  ExpedientesCambios::Resultado calcular(const std::optional<HuellasExpedientesSync>& servidor) {
    return cambios.calcular(api, servidor, arbol, kDominio);
  }

  // What the caller does once the system took the changes.
  void registrar(const ExpedientesCambios::Resultado& r) {
    for (const auto& e : r.registros) arbol.registrarEmitidos(e.sistema, e.lista, e.bajas);
  }

  // The systems whose full list was requested, in order.
  std::vector<std::string> listasPedidas() const {
    std::vector<std::string> sistemas;
    for (const auto& s : servicio.doble.solicitudes()) {
      if (s.ruta != kRutaArbol) continue;
      std::string sistema;
      for (const auto& [clave, valor] : s.consulta) {
        if (clave == "sistema") sistema = valor;
      }
      sistemas.push_back(sistema);
    }
    return sistemas;
  }

  std::vector<std::string> lineasExpedientes() const {
    std::vector<std::string> lineas;
    for (const auto& t : registro.textos("arbol")) {
      if (t.rfind("expedientes '", 0) == 0) lineas.push_back(t);
    }
    return lineas;
  }

  void esperarTareas() {
    auto fin = std::async(std::launch::async, [&] { tareas.esperarTodas(); });
    if (fin.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "un reintento sigue dormido";
      reloj.avanzar(24h);
    }
    fin.get();
  }

  pruebas::EntornoServicio servicio;
  plataforma::RegistroEnMemoria registro;
  pruebas::RelojManual reloj;
  Compuerta429 compuerta{reloj, [] { return 0.0; }};
  ApiCliente api = servicio.cliente(compuerta);
  EstadoRaiz estadoRaiz{reloj};
  ArbolLocal arbol{std::nullopt, [] { return std::string("prueba"); }, reloj, estadoRaiz};
  InformeReconciliacion informe;
  plataforma::Tareas tareas;
  ExpedientesCambios cambios{reloj, tareas, informe};
};

TEST_F(ExpedientesCambiosPruebas, SinHuellasQueEntiendaNoHaceNada) {
  auto otroAlgoritmo = huellasDelServicio();
  otroAlgoritmo.algoritmo = 2;
  for (const auto& servidor :
       {std::optional<HuellasExpedientesSync>(), std::optional(otroAlgoritmo)}) {
    const auto r = calcular(servidor);
    EXPECT_TRUE(r.actualizados.empty());
    EXPECT_TRUE(r.eliminados.empty());
    EXPECT_TRUE(r.registros.empty());
  }
  EXPECT_TRUE(listasPedidas().empty());
  EXPECT_TRUE(lineasExpedientes().empty());
  EXPECT_FALSE(informe.tomar().has_value());
}

TEST_F(ExpedientesCambiosPruebas, LaPrimeraVezEmiteTodoYLuegoNadaSiNoCambia) {
  auto servidor = huellasDelServicio();
  // Keys that name no system are skipped, before and after the known ones.
  servidor.huellas["aaa"] = "0123";
  servidor.huellas["zzz"] = "4567";

  const auto r = calcular(servidor);
  EXPECT_EQ(listasPedidas(), (std::vector<std::string>{"orvel", "reclamacion"}));
  std::vector<Clase> clases;
  for (const auto& item : r.actualizados) clases.push_back(item.clase);
  EXPECT_EQ(clases, (std::vector<Clase>{
                        Clase::carpetaExpediente(1001, "Gómez contra Pérez", Sistema::orvel),
                        Clase::carpetaExpediente(1002, "Acme S.A.", Sistema::orvel),
                        Clase::carpetaExpediente(150001, "Reclamo Ruiz", Sistema::reclamacion)}));
  EXPECT_TRUE(r.eliminados.empty());
  EXPECT_EQ(
      r.registros,
      (std::vector<Registro>{
          {"orvel", {{1001, "Gómez contra Pérez", "orvel"}, {1002, "Acme S.A.", "orvel"}}, {}},
          {"reclamacion", {{150001, "Reclamo Ruiz", "reclamacion"}}, {}}}));
  // Nothing registered before: every expedient is new, none a rename.
  EXPECT_EQ(informe.tomar(), "plataforma=mac;altas=3;bajas=0;renombres=0;diferidas=0");
  EXPECT_EQ(
      lineasExpedientes(),
      (std::vector<std::string>{"expedientes 'orvel': 2 a emitir, 0 bajas, 0 diferidas",
                                "expedientes 'reclamacion': 1 a emitir, 0 bajas, 0 diferidas"}));

  // Once registered, the snapshot's fingerprints match the service's: well
  // past the spacing, nothing is asked, logged or returned.
  registrar(r);
  reloj.avanzar(10s);
  servicio.doble.olvidarSolicitudes();
  const auto otra = calcular(huellasDelServicio());
  EXPECT_TRUE(otra.actualizados.empty());
  EXPECT_TRUE(otra.registros.empty());
  EXPECT_TRUE(listasPedidas().empty());
  EXPECT_EQ(lineasExpedientes().size(), 2u);
  EXPECT_FALSE(informe.tomar().has_value());
}

TEST_F(ExpedientesCambiosPruebas, RenombresAltasYBajas) {
  registrar(calcular(huellasDelServicio()));
  informe.tomar();
  firma().renombrarExpediente(1001, "Gómez contra Pérez y otros");
  firma().agregarExpediente(1003, "Banco Sur", "orvel");
  firma().ocultarExpediente(1002);
  reloj.avanzar(2s);
  servicio.doble.olvidarSolicitudes();

  const auto r = calcular(huellasDelServicio());
  EXPECT_EQ(listasPedidas(), std::vector<std::string>{"orvel"});
  ASSERT_EQ(r.actualizados.size(), 2u);
  EXPECT_EQ(r.actualizados[0].clase,
            Clase::carpetaExpediente(1001, "Gómez contra Pérez y otros", Sistema::orvel));
  EXPECT_EQ(r.actualizados[1].clase, Clase::carpetaExpediente(1003, "Banco Sur", Sistema::orvel));
  EXPECT_EQ(r.eliminados, std::vector<std::string>{"exp-1002"});
  ASSERT_EQ(r.registros.size(), 1u);
  EXPECT_EQ(r.registros[0].sistema, "orvel");
  EXPECT_EQ(r.registros[0].bajas, std::vector<Entero>{1002});
  EXPECT_EQ(informe.tomar(), "plataforma=mac;altas=1;bajas=1;renombres=1;diferidas=0");
  EXPECT_EQ(lineasExpedientes().back(), "expedientes 'orvel': 2 a emitir, 1 bajas, 0 diferidas");
}

TEST_F(ExpedientesCambiosPruebas, SinNombresEmitidosLasBajasSalenDeLaInstantanea) {
  // A full listing puts both judicial expedients in the snapshot; no names were
  // ever registered for the system.
  arbol.asegurar(api);
  firma().ocultarExpediente(1002);
  const auto r = calcular(huellasDelServicio());
  EXPECT_EQ(r.eliminados, std::vector<std::string>{"exp-1002"});
  ASSERT_EQ(r.actualizados.size(), 2u);  // 1001 and the claim, as new
  EXPECT_EQ(informe.tomar(), "plataforma=mac;altas=2;bajas=1;renombres=0;diferidas=0");
}

TEST_F(ExpedientesCambiosPruebas, ElSistemaDelPropioExpedienteDecideLaCarpeta) {
  servicio.doble.responder(
      "GET", kRutaArbol,
      {200,
       {},
       R"({"success":true,"total":1,"expedientes":[{"radicado":7,"nombre":"Cruzado","sistema":"reclamacion"}]})"});
  const auto r = calcular(HuellasExpedientesSync{1, {{"orvel", "distinta"}}});
  ASSERT_EQ(r.actualizados.size(), 1u);
  EXPECT_EQ(r.actualizados[0].clase, Clase::carpetaExpediente(7, "Cruzado", Sistema::reclamacion));
  EXPECT_EQ(r.actualizados[0].parentItemIdentifier(), "sistema-reclamacion");
  EXPECT_EQ(r.registros.at(0).sistema, "orvel");
}

TEST_F(ExpedientesCambiosPruebas, DosPeticionesSeguidasEsperanYReintentanUnaVez) {
  pruebas::OyenteAnfitrion anfitrion;
  const HuellasExpedientesSync servidor{1, {{"orvel", "distinta"}}};
  const auto t0 = reloj.marca();
  calcular(servidor);
  EXPECT_EQ(listasPedidas().size(), 1u);

  // A second later: nothing fetched, one retry for the rest of the 2 seconds.
  reloj.avanzar(1s);
  const auto r = calcular(servidor);
  EXPECT_TRUE(r.actualizados.empty());
  EXPECT_TRUE(r.registros.empty());
  ASSERT_TRUE(reloj.esperarDormidos(1));
  EXPECT_EQ(reloj.siestas(), std::vector<std::chrono::nanoseconds>{1s});
  EXPECT_EQ(cambios.espaciador().aplazadas, std::set<std::string>{"orvel"});
  EXPECT_EQ(cambios.espaciador().ultima.at("orvel"), t0);

  // Before it fires, another request schedules nothing more.
  reloj.avanzar(500ms);
  calcular(servidor);
  EXPECT_EQ(listasPedidas().size(), 1u);
  EXPECT_EQ(reloj.siestas().size(), 1u);

  reloj.avanzar(500ms);
  ASSERT_TRUE(anfitrion.esperarLineas(1));
  esperarTareas();
  std::vector<boost::json::value> lineas;
  for (const auto& l : anfitrion.lineas()) lineas.push_back(boost::json::parse(l));
  EXPECT_EQ(lineas, std::vector{senalConjuntoTrabajo()});
  EXPECT_TRUE(cambios.espaciador().aplazadas.empty());

  // The change enumeration the signal brings, 2 seconds after the fetch, fetches again.
  EXPECT_EQ(calcular(servidor).actualizados.size(), 2u);
  EXPECT_EQ(listasPedidas().size(), 2u);
}

TEST_F(ExpedientesCambiosPruebas, UnRelojDelSistemaAtrasadoNoAlargaElEspaciado) {
  const HuellasExpedientesSync servidor{1, {{"orvel", "distinta"}}};
  calcular(servidor);
  // The system clock is set an hour back; then the 2 seconds pass.
  reloj.saltar(-1h);
  reloj.avanzar(2s);
  calcular(servidor);
  EXPECT_EQ(listasPedidas().size(), 2u);
  EXPECT_TRUE(reloj.siestas().empty()) << "ningún reintento aplazado";
}

TEST_F(ExpedientesCambiosPruebas, UnaListaFallidaTambienCuentaParaElEspaciado) {
  pruebas::OyenteAnfitrion anfitrion;
  servicio.doble.programar("GET", kRutaArbol, {{500, {}, ""}, 0ms, false, 1});
  const HuellasExpedientesSync servidor{1, {{"orvel", "distinta"}}};
  const auto r = calcular(servidor);
  EXPECT_TRUE(r.actualizados.empty());
  EXPECT_TRUE(r.registros.empty());
  EXPECT_TRUE(lineasExpedientes().empty());
  EXPECT_FALSE(informe.tomar().has_value());

  reloj.avanzar(1s);
  calcular(servidor);
  EXPECT_EQ(listasPedidas().size(), 1u);
  ASSERT_TRUE(reloj.esperarDormidos(1));
  reloj.avanzar(1s);
  ASSERT_TRUE(anfitrion.esperarLineas(1));
}

TEST_F(ExpedientesCambiosPruebas, LasBajasMasivasSeDifierenSinRegistrarHastaConfirmarse) {
  for (Entero r = 2001; r <= 2028; ++r)
    firma().agregarExpediente(r, "E" + std::to_string(r), "orvel");
  registrar(calcular(huellasDelServicio()));  // 30 judicial expedients registered
  informe.tomar();
  for (Entero r = 2001; r <= 2021; ++r) firma().ocultarExpediente(r);  // 21 of 30 gone
  firma().renombrarExpediente(1001, "Nuevo nombre");

  reloj.avanzar(2s);
  const auto diferida = calcular(huellasDelServicio());
  ASSERT_EQ(diferida.actualizados.size(), 1u);
  EXPECT_EQ(diferida.actualizados[0].clase,
            Clase::carpetaExpediente(1001, "Nuevo nombre", Sistema::orvel));
  EXPECT_TRUE(diferida.eliminados.empty());
  EXPECT_TRUE(diferida.registros.empty());
  EXPECT_EQ(informe.tomar(), "plataforma=mac;altas=0;bajas=0;renombres=1;diferidas=21");
  EXPECT_EQ(lineasExpedientes().back(), "expedientes 'orvel': 1 a emitir, 0 bajas, 21 diferidas");

  // Nothing was registered, so two minutes later the same withdrawal is
  // planned again and the guard lets it through.
  reloj.avanzar(120s);
  const auto confirmada = calcular(huellasDelServicio());
  EXPECT_EQ(confirmada.eliminados.size(), 21u);
  EXPECT_EQ(confirmada.eliminados.front(), "exp-2001");
  ASSERT_EQ(confirmada.registros.size(), 1u);
  EXPECT_EQ(confirmada.registros[0].bajas.size(), 21u);
  EXPECT_EQ(informe.tomar(), "plataforma=mac;altas=0;bajas=21;renombres=1;diferidas=0");
}

TEST_F(ExpedientesCambiosPruebas, NoSeRetieneElCerrojoMientrasLlegaLaLista) {
  servicio.doble.retener("GET", kRutaArbol);
  const HuellasExpedientesSync servidor{1, {{"orvel", "distinta"}}};
  auto primera = std::async(std::launch::async, [&] { return calcular(servidor); });
  ASSERT_TRUE(servicio.doble.esperarEnVuelo(1));

  // While the list is on its way, another computation runs to its end: the
  // system was just asked for, so it only schedules the retry.
  auto segunda = std::async(std::launch::async, [&] { return calcular(servidor); });
  ASSERT_EQ(segunda.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(segunda.get().actualizados.empty());
  EXPECT_EQ(cambios.espaciador().aplazadas, std::set<std::string>{"orvel"});

  servicio.doble.liberar();
  EXPECT_EQ(primera.get().actualizados.size(), 2u);
  ASSERT_TRUE(reloj.esperarDormidos(1));
  reloj.avanzar(2s);
}

}  // namespace
}  // namespace quorvia
