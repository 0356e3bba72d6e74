// Creating and modifying items through the provider, in-process against the
// service double, with the user's files on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Compartido/Ritmo429.h"
#include "Extension/AlmacenExtension.h"
#include "Extension/ArbolLocal.h"
#include "Extension/CambiosItems.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/Identificadores.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/PendientesLocales.h"
#include "Extension/ProveedorArchivos.h"
#include "Extension/Reanudador.h"
#include "apoyo/reloj_manual.h"
#include "compartido/entorno_servicio.h"
#include "conductor_proveedor.h"
#include "firma.h"

namespace quorvia {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fp = plataforma::codigo_file_provider;
namespace campos = plataforma::campos;
constexpr long kNoAdmitido = plataforma::codigo_cocoa::noSoportado;
const std::string kConjunto(plataforma::kIdConjuntoTrabajo);

struct RespuestaCambio {
  plataforma::ItemCompartido item;
  plataforma::CamposItem pendientes = 99;
  bool traer = true;
  std::optional<plataforma::ErrorPlataforma> error;
  int llamadas = 0;
  std::int64_t completadoAlLlamar = -1;
  std::int64_t completadoAlFinal = -1;
  std::int64_t totalAlFinal = -1;
};

pruebas::NuevoDocumento nuevo(std::string nombre, std::string contenido, pruebas::Id radicado,
                              std::optional<pruebas::Id> carpetaId = {},
                              std::optional<std::string> seccion = {}) {
  auto d = pruebas::documentoNuevo(std::move(nombre), std::move(contenido), radicado, carpetaId,
                                   std::move(seccion));
  d.mimeType = "application/pdf";
  return d;
}

pruebas::Falla falla(int estado, std::string cuerpo = "", int veces = -1) {
  pruebas::Falla f;
  f.respuesta.estado = estado;
  f.respuesta.cuerpo = std::move(cuerpo);
  f.veces = veces;
  return f;
}

class CambiosItemsPruebas : public ::testing::Test {
 protected:
  CambiosItemsPruebas() {
    fs::create_directories(temporal);
    fs::create_directories(usuario);
    auto e = std::make_shared<EntornoProveedor>();
    e->cliente = [this] { return servicio.cliente(compuerta); };
    e->arbol = &arbol;
    e->estado = &estado;
    e->memoria = memoria.get();
    e->pendientes = &pendientes;
    e->tareas = &tareas;
    e->senalarEnumerador = [this](const plataforma::DominioArchivos&, std::string_view id) {
      std::lock_guard bloqueo(cerrojo);
      senales.emplace_back(id);
    };
    e->temporal = [this] { return temporal; };
    proveedor = ProveedorArchivos::init({"quorvia", "Quorvia Drive", true}, e);
    tareas.esperarTodas();
    f().agregarExpediente(120, "Pérez contra Gómez", "orvel");
    f().agregarExpediente(130, "López", "orvel");
    carpeta = f().agregarCarpeta("Pruebas", 120);
    otraCarpeta = f().agregarCarpeta("Otras", 130);
    personal = f().agregarCarpetaPersonal("Mías");
    {
      std::lock_guard bloqueo(cerrojo);
      senales.clear();
    }
  }

  ~CambiosItemsPruebas() override {
    proveedor.reset();
    tareas.esperarTodas();
    // A lost connection schedules the system's retry signal on the shared
    // tasks, which reads the environment the next test sets up: it ends here.
    Reanudador::compartido().tareas().esperarTodas();
    reloj.avanzar(24h);
    tareasMemoria.esperarTodas();
  }

  pruebas::Firma& f() { return servicio.doble.firma(); }

  fs::path archivo(const std::string& nombre, const std::string& contenido) {
    const fs::path ruta = usuario / nombre;
    std::ofstream(ruta, std::ios::binary) << contenido;
    return ruta;
  }

  static std::string leer(const fs::path& ruta) {
    std::ifstream entrada(ruta, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(entrada), {});
  }

  // Waits for the handler; a request that sleeps on the gate's clock (a 429
  // pause) is woken by moving the clock on.
  template <typename Llamar>
  RespuestaCambio esperar(Llamar llamar) {
    auto promesa = std::make_shared<std::promise<RespuestaCambio>>();
    auto llamadas = std::make_shared<std::atomic<int>>(0);
    auto progreso = std::make_shared<std::shared_ptr<plataforma::Progreso>>();
    auto listo = std::make_shared<std::promise<void>>();
    auto listoFuturo = listo->get_future().share();
    auto futuro = promesa->get_future();
    *progreso = llamar([=](plataforma::ItemCompartido item, plataforma::CamposItem pendientes,
                           bool traer, std::optional<plataforma::ErrorPlataforma> error) {
      listoFuturo.wait();
      if (++*llamadas != 1) return;
      promesa->set_value(RespuestaCambio{std::move(item), pendientes, traer, std::move(error), 1,
                                         (*progreso)->completedUnitCount(), -1});
    });
    listo->set_value();
    const auto limite = std::chrono::steady_clock::now() + pruebas::kPlazoRespuesta;
    while (futuro.wait_for(20ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > limite) {
        ADD_FAILURE() << "sin respuesta";
        return {};
      }
      if (reloj.dormidos() > 0) reloj.avanzar(10min);
    }
    tareas.esperarTodas();
    RespuestaCambio r = futuro.get();
    r.llamadas = llamadas->load();
    r.completadoAlFinal = (*progreso)->completedUnitCount();
    r.totalAlFinal = (*progreso)->totalUnitCount();
    EXPECT_EQ(r.llamadas, 1);
    // Never past the total; all of it once the handler has run, on every path.
    EXPECT_LE(r.completadoAlLlamar, r.totalAlFinal);
    EXPECT_EQ(r.completadoAlFinal, r.totalAlFinal);
    if (r.error) {
      EXPECT_FALSE(r.item);
    } else {
      EXPECT_TRUE(r.item);
    }
    EXPECT_EQ(r.pendientes, 0u);
    EXPECT_FALSE(r.traer);
    return r;
  }

  RespuestaCambio crear(const std::string& padre, const std::string& nombre,
                        std::optional<fs::path> contenido,
                        std::optional<plataforma::TipoContenido> tipo = std::nullopt) {
    plataforma::PlantillaItem plantilla;
    plantilla.itemIdentifier = "nuevo";
    plantilla.parentItemIdentifier = padre;
    plantilla.filename = nombre;
    plantilla.contentType = std::move(tipo);
    return esperar([&](auto manejador) {
      return proveedor->createItem(plantilla, 0, contenido, 0, manejador);
    });
  }

  RespuestaCambio crearCarpeta(const std::string& padre, const std::string& nombre) {
    return crear(padre, nombre, std::nullopt, plataforma::TipoContenido::carpeta());
  }

  RespuestaCambio modificar(const std::string& id, const std::string& padre,
                            const std::string& nombre, plataforma::CamposItem cambiados,
                            std::optional<fs::path> contenido = std::nullopt) {
    plataforma::PlantillaItem item;
    item.itemIdentifier = id;
    item.parentItemIdentifier = padre;
    item.filename = nombre;
    return esperar([&](auto manejador) {
      return proveedor->modifyItem(item, {}, cambiados, contenido, 0, manejador);
    });
  }

  std::vector<std::string> senalesVistas() {
    std::lock_guard bloqueo(cerrojo);
    return senales;
  }

  // "METHOD path" of every request since the last forget.
  std::vector<std::string> pedidos() const {
    std::vector<std::string> lineas;
    for (const auto& s : servicio.doble.solicitudes()) lineas.push_back(s.metodo + " " + s.ruta);
    return lineas;
  }

  std::vector<pruebas::SolicitudGrabada> pedidosA(const std::string& metodo,
                                                  const std::string& prefijo) const {
    std::vector<pruebas::SolicitudGrabada> hallados;
    for (auto& s : servicio.doble.solicitudes()) {
      if (s.metodo == metodo && s.ruta.starts_with(prefijo)) hallados.push_back(s);
    }
    return hallados;
  }

  pruebas::Id siguienteId() {
    return f().leer([](const pruebas::DatosFirma& d) { return d.siguienteId; });
  }

  // The live document named `nombre`, if the firm has one.
  std::optional<pruebas::DocumentoFirma> documentoLlamado(const std::string& nombre) {
    return f().leer([&](const pruebas::DatosFirma& d) -> std::optional<pruebas::DocumentoFirma> {
      for (const auto& [id, doc] : d.documentos) {
        if (doc.nombre == nombre && !doc.eliminado) return doc;
      }
      return std::nullopt;
    });
  }

  pruebas::EntornoServicio servicio;
  pruebas::RelojManual reloj;
  Compuerta429 compuerta{reloj, [] { return 0.0; }};
  plataforma::Tareas tareasMemoria;
  std::shared_ptr<MemoriaCarpetas> memoria =
      MemoriaCarpetas::crear(preferenciasExtension(), tareasMemoria, reloj);
  PendientesLocales pendientes{preferenciasExtension()};
  EstadoRaiz estado{reloj};
  ArbolLocal arbol{std::nullopt, [] { return std::string("acme|ana"); }, reloj, estado};
  fs::path temporal = servicio.entorno.raiz() / "tmp";
  fs::path usuario = servicio.entorno.raiz() / "usuario";
  std::mutex cerrojo;
  std::vector<std::string> senales;
  pruebas::Id carpeta = 0, otraCarpeta = 0, personal = 0;
  plataforma::Tareas tareas;
  std::shared_ptr<ProveedorArchivos> proveedor;
};

// ---------------------------------------------------------------------------
// Creation

TEST_F(CambiosItemsPruebas, CreaCarpetasEnCadaLugarQueLasAdmite) {
  struct Caso {
    std::string padre;
    std::optional<pruebas::Id> radicado, madre;
  };
  const std::vector<Caso> casos = {
      {"mis-documentos", {}, {}},
      {"sec-120-documentos", 120, {}},
      {IdContenedor::deCarpeta(120, carpeta), 120, carpeta},
      {IdContenedor::deCarpeta(std::nullopt, personal), {}, personal},
  };
  int n = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.padre);
    const std::string nombre = "Nueva " + std::to_string(++n);
    const auto r = crearCarpeta(c.padre, nombre);
    ASSERT_FALSE(r.error) << r.error->descripcion();
    const auto& clase = static_cast<const ItemArchivo&>(*r.item).clase;
    const auto* servidor = std::get_if<ItemArchivo::Clase::CarpetaServidor>(&clase.caso);
    ASSERT_TRUE(servidor);
    EXPECT_EQ(servidor->radicado, c.radicado);
    EXPECT_EQ(r.item->filename(), nombre);
    EXPECT_EQ(r.item->parentItemIdentifier(), c.padre);
    const auto enFirma = f().carpeta(servidor->carpeta.id);
    ASSERT_TRUE(enFirma);
    EXPECT_EQ(enFirma->nombre, nombre);
    EXPECT_EQ(enFirma->radicado, c.radicado);
    EXPECT_EQ(enFirma->parentId, c.madre);
    // The folder memory now knows the expedient it was handed out with.
    EXPECT_EQ(memoria->fantasma(servidor->carpeta.id, 999),
              IdContenedor::deCarpeta(c.radicado, servidor->carpeta.id));
  }
}

TEST_F(CambiosItemsPruebas, SubeDocumentosAlDestinoYLosMueveASuCarpeta) {
  struct Caso {
    std::string padre;
    std::optional<pruebas::Id> radicado, carpetaId;
  };
  const std::vector<Caso> casos = {
      {"mis-documentos", {}, {}},
      {"sec-120-documentos", 120, {}},
      {IdContenedor::deCarpeta(120, carpeta), 120, carpeta},
      {IdContenedor::deCarpeta(std::nullopt, personal), {}, personal},
  };
  int n = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.padre);
    servicio.doble.olvidarSolicitudes();
    const std::string nombre = "escrito " + std::to_string(++n) + ".pdf";
    const std::string bytes = "%PDF-1.7 contenido " + std::to_string(n) + std::string(9000, 'x');
    const fs::path origen = archivo("e" + std::to_string(n), bytes);
    const auto r = crear(c.padre, nombre, origen, plataforma::TipoContenido::paraExtension("pdf"));
    ASSERT_FALSE(r.error) << r.error->descripcion();
    const auto doc = documentoLlamado(nombre);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->contenido, bytes);
    EXPECT_EQ(doc->radicado, c.radicado);
    EXPECT_EQ(doc->carpetaId, c.carpetaId);
    EXPECT_EQ(doc->mimeType, "application/pdf");
    EXPECT_EQ(r.item->itemIdentifier(), "doc-" + std::to_string(doc->id));
    EXPECT_EQ(r.item->parentItemIdentifier(), c.padre);
    EXPECT_EQ(r.item->documentSize(), static_cast<std::int64_t>(bytes.size()));
    // The announcement goes to the top level of the place; the move follows only into a folder.
    const auto anuncios = pedidosA("POST", "/api/drive/sync/subir/iniciar");
    ASSERT_EQ(anuncios.size(), 1u);
    const auto cuerpo = boost::json::parse(anuncios[0].cuerpo).as_object();
    EXPECT_EQ(cuerpo.at("tamano").as_int64(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(cuerpo.contains("radicado"), c.radicado.has_value());
    const auto movidas = pedidosA("PUT", "/api/drive/sync/doc/");
    EXPECT_EQ(movidas.size(), c.carpetaId ? 1u : 0u);
    // The bytes go to the storage without the service's credentials.
    const auto almacen = pedidosA("PUT", "/almacen/");
    ASSERT_EQ(almacen.size(), 1u);
    EXPECT_FALSE(almacen[0].cabecera("Authorization"));
    EXPECT_FALSE(almacen[0].cabecera("X-OrvelDrive-Version"));
    // The user's file is read, never moved or changed.
    EXPECT_EQ(leer(origen), bytes);
  }
}

TEST_F(CambiosItemsPruebas, SinSubidaDirectaUsaLaSubidaSimpleYLeeElIdDelDocumento) {
  servicio.doble.programar("POST", "/api/drive/sync/subir/iniciar",
                           falla(404, R"({"code":"sinRuta","message":"no existe"})"));
  const auto r = crear("sec-120-documentos", "acta.txt", archivo("a", "ACTA"));
  ASSERT_FALSE(r.error) << r.error->descripcion();
  EXPECT_THAT(pedidos(), ::testing::Contains("POST /api/drive/sync/subir"));
  EXPECT_TRUE(pedidosA("PUT", "/almacen/").empty());
  const auto doc = documentoLlamado("acta.txt");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->contenido, "ACTA");
  EXPECT_EQ(r.item->itemIdentifier(), "doc-" + std::to_string(doc->id));
}

TEST_F(CambiosItemsPruebas, UnHttp404DelAlmacenamientoNoTomaLaSubidaSimple) {
  // Only the service's own refusal says direct uploads are missing; a storage
  // that answers 404 is a plain failure.
  servicio.doble.programar("PUT", "/almacen/" + std::to_string(siguienteId()), falla(404, "", 1));
  const auto r = crear("sec-120-documentos", "acta.txt", archivo("a", "ACTA"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->codigo(), fp::elementoInexistente);
  EXPECT_THAT(pedidos(), ::testing::Not(::testing::Contains("POST /api/drive/sync/subir")));
  EXPECT_FALSE(documentoLlamado("acta.txt"));
}

// Places that take no new items and names the service must not be given:
// refused before anything reaches the service. A refusal is the same at every
// attempt and the system makes none again: nothing stays pending that would
// keep its folder on the drive, also what an earlier attempt left there.
TEST_F(CambiosItemsPruebas, RechazaLugaresYNombresSinPedirNadaAlServicio) {
  const pruebas::Id compartida = f().agregarCompartida("De Luis", "luis@acme.test");
  const pruebas::Id doc = f().agregarDocumento(nuevo("d.pdf", "D", 120));
  struct Caso {
    std::string padre;
    std::string nombre;
    bool carpeta;
    bool conContenido;
  };
  const std::string raiz(plataforma::kIdContenedorRaiz);
  const std::vector<Caso> casos = {
      {raiz, "a.txt", false, true},
      {"compartidas", "a.txt", false, true},
      {"sec-120-actuaciones", "a.txt", false, true},
      {"sec-120-actuaciones-judiciales", "Nueva", true, false},
      {"exp-120", "a.txt", false, true},
      {"sistema-orvel", "Nueva", true, false},
      {"comp-" + std::to_string(compartida), "a.txt", false, true},
      {RutaCompartida::contenedor(compartida, "Informes"), "a.txt", false, true},
      {"doc-" + std::to_string(doc), "a.txt", false, true},
      {"mis-documentos", "sin contenido.txt", false, false},
      {"mis-documentos", "a/b.txt", false, true},
      {"mis-documentos", "../../etc", true, false},
      {"mis-documentos", "..", true, false},
      {"mis-documentos", "", false, true},
      {"mis-documentos", "línea\nnueva.txt", false, true},
      {"mis-documentos", std::string("nul\0.txt", 8), false, true},
      {"mis-documentos", "borrar\x7f.txt", false, true},
      {"mis-documentos", "c1\xc2\x85.txt", false, true},
      {"mis-documentos", "latin1 \xe9.txt", false, true},
      {"mis-documentos", "largo " + std::string(250, 'x') + ".txt", false, true},
      {"sec-120-documentos", "largo " + std::string(256, 'n'), true, false},
  };
  const fs::path contenido = archivo("c", "CONTENIDO");
  for (const auto& c : casos) {
    SCOPED_TRACE(c.padre + " / " + c.nombre);
    servicio.doble.olvidarSolicitudes();
    const auto r = c.carpeta ? crearCarpeta(c.padre, c.nombre)
                             : crear(c.padre, c.nombre,
                                     c.conContenido ? std::optional(contenido) : std::nullopt);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->dominio(), plataforma::kDominioCocoa);
    EXPECT_EQ(r.error->codigo(), kNoAdmitido);
    EXPECT_THAT(pedidos(), ::testing::IsEmpty());
    EXPECT_FALSE(pendientes.hayEn(c.padre));
  }
  EXPECT_EQ(leer(contenido), "CONTENIDO");
  EXPECT_THAT(senalesVistas(), ::testing::IsEmpty());
  // A name at the limit passes.
  const std::string justo = std::string(kLargoMaximoNombre - 4, 'j') + ".txt";
  ASSERT_FALSE(crear("mis-documentos", justo, contenido).error);
  servicio.doble.olvidarProgramas();
  const std::string enCarpeta = IdContenedor::deCarpeta(120, carpeta);
  servicio.doble.programar("POST", "/api/drive/sync/subir/iniciar", falla(503, "", 1));
  ASSERT_TRUE(crear(enCarpeta, "acta.txt", contenido).error);
  EXPECT_TRUE(pendientes.hayEn(enCarpeta));
  ASSERT_TRUE(crear(enCarpeta, "acta.txt", std::nullopt).error);
  EXPECT_FALSE(pendientes.hayEn(enCarpeta));
}

// A failed creation renamed or moved before its next attempt: that attempt,
// failed or not, drops the pair the item no longer is.
TEST_F(CambiosItemsPruebas, UnaCreacionRenombradaNoDejaSuParAnterior) {
  const std::string enCarpeta = IdContenedor::deCarpeta(120, carpeta);
  const fs::path contenido = archivo("r", "RENOMBRADA");
  servicio.doble.programar("POST", "/api/drive/sync/subir/iniciar", falla(503, "", 2));
  ASSERT_TRUE(crear(enCarpeta, "borrador.txt", contenido).error);
  EXPECT_TRUE(pendientes.hayEn(enCarpeta));
  ASSERT_TRUE(crear("mis-documentos", "final.txt", contenido).error);
  EXPECT_FALSE(pendientes.hayEn(enCarpeta));
  EXPECT_TRUE(pendientes.hayEn("mis-documentos"));
  ASSERT_FALSE(crear("mis-documentos", "final.txt", contenido).error);
  EXPECT_FALSE(pendientes.hayEn("mis-documentos"));
  EXPECT_EQ(preferenciasExtension().textos(pendientes.nombrePendientes),
            std::vector<std::string>{});
}

TEST_F(CambiosItemsPruebas, SinSesionLaCreacionDiceQueFaltaLaSesion) {
  Sesion::borrarClave();
  const auto r = crear("mis-documentos", "a.txt", archivo("a", "A"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->codigo(), fp::noAutenticado);
  EXPECT_TRUE(pendientes.hayEn("mis-documentos"));
}

// Every way an upload can break half-way: the user's file stays as it was,
// the error is the translated one, the pair stays pending, and a refused
// upload is cancelled while one that merely did not finish is not. Once the
// service is back, the same file goes up as it is.
TEST_F(CambiosItemsPruebas, UnaSubidaInterrumpidaDejaElArchivoIntactoYSePuedeRepetir) {
  struct Caso {
    std::string nombre;
    std::function<void(pruebas::ServicioDoble&, pruebas::Id subida)> programar;
    long dominioFp;  // expected File Provider code
    bool cancelada;
  };
  const std::string xmlMd5 =
      "<?xml version=\"1.0\"?><Error><Code>BadDigest</Code><Message>md5</Message></Error>";
  const std::vector<Caso> casos = {
      {"servicio caído",
       [](pruebas::ServicioDoble& d, pruebas::Id) {
         d.programar("POST", "/api/drive/sync/subir/iniciar", falla(503, "", 1));
       },
       fp::servidorInalcanzable, false},
      {"429 en cada intento",
       [](pruebas::ServicioDoble& d, pruebas::Id) {
         auto f = falla(429, "", 3);
         f.respuesta.cabeceras = {{"Retry-After", "2"}};
         d.programar("POST", "/api/drive/sync/subir/iniciar", f);
       },
       fp::servidorInalcanzable, false},
      {"el almacenamiento rechaza el MD5",
       [xmlMd5](pruebas::ServicioDoble& d, pruebas::Id subida) {
         auto f = falla(403, xmlMd5, 1);
         f.respuesta.tipo = "application/xml";
         d.programar("PUT", "/almacen/" + std::to_string(subida), f);
       },
       fp::noSePuedeSincronizar, true},
      {"conexión cortada con el almacenamiento",
       [](pruebas::ServicioDoble& d, pruebas::Id subida) {
         pruebas::Falla f;
         f.cortarConexion = true;
         f.veces = 2;
         d.programar("PUT", "/almacen/" + std::to_string(subida), f);
       },
       fp::servidorInalcanzable, false},
      {"la confirmación se rechaza",
       [](pruebas::ServicioDoble& d, pruebas::Id subida) {
         d.programar("POST", "/api/drive/sync/subir/" + std::to_string(subida) + "/confirmar",
                     falla(422, R"({"code":"sinContenido","message":"no llegó"})", 1));
       },
       fp::noSePuedeSincronizar, true},
  };
  const std::string bytes = std::string(20000, 'b') + "fin";
  int n = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const std::string nombre = "expediente " + std::to_string(++n) + ".pdf";
    const fs::path origen = archivo("i" + std::to_string(n), bytes);
    const auto fecha = fs::last_write_time(origen);
    servicio.doble.olvidarSolicitudes();
    const pruebas::Id subida = siguienteId();
    c.programar(servicio.doble, subida);
    const std::string padre = IdContenedor::deCarpeta(120, carpeta);

    const auto r = crear(padre, nombre, origen);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->dominio(), plataforma::kDominioFileProvider);
    EXPECT_EQ(r.error->codigo(), c.dominioFp);
    EXPECT_EQ(leer(origen), bytes);
    EXPECT_EQ(fs::last_write_time(origen), fecha);
    EXPECT_TRUE(pendientes.hayEn(padre));
    EXPECT_FALSE(documentoLlamado(nombre));
    EXPECT_EQ(pedidosA("DELETE", "/api/drive/sync/subir/").size(), c.cancelada ? 1u : 0u);

    // The system tries again once the service is back.
    servicio.doble.olvidarProgramas();
    const auto otraVez = crear(padre, nombre, origen);
    ASSERT_FALSE(otraVez.error) << otraVez.error->descripcion();
    const auto doc = documentoLlamado(nombre);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->contenido, bytes);
    EXPECT_EQ(doc->carpetaId, carpeta);
    EXPECT_FALSE(pendientes.hayEn(padre));
  }
}

TEST_F(CambiosItemsPruebas, SiFallaElMovimientoTrasSubirLaRepeticionNoDuplicaElDocumento) {
  const fs::path origen = archivo("m", "MOVER");
  const std::string padre = IdContenedor::deCarpeta(120, carpeta);
  // The move's document id is not known yet: refuse every move once.
  auto hecho = std::make_shared<std::atomic<bool>>(false);
  servicio.doble.agregarManejador(
      [hecho](const pruebas::SolicitudGrabada& s) -> std::optional<pruebas::Respuesta> {
        if (s.metodo == "PUT" && s.ruta.ends_with("/mover") && !hecho->exchange(true)) {
          pruebas::Respuesta r;
          r.estado = 500;
          return r;
        }
        return std::nullopt;
      });
  const auto r = crear(padre, "m.pdf", origen);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->codigo(), fp::servidorInalcanzable);
  EXPECT_TRUE(pendientes.hayEn(padre));
  const auto arriba = documentoLlamado("m.pdf");
  ASSERT_TRUE(arriba);
  EXPECT_FALSE(arriba->carpetaId);  // uploaded, left at the top level

  const auto otraVez = crear(padre, "m.pdf", origen);
  ASSERT_FALSE(otraVez.error) << otraVez.error->descripcion();
  EXPECT_EQ(otraVez.item->itemIdentifier(), "doc-" + std::to_string(arriba->id));
  EXPECT_EQ(f().documento(arriba->id)->carpetaId, carpeta);
  EXPECT_FALSE(pendientes.hayEn(padre));
}

// ---------------------------------------------------------------------------
// Modification

TEST_F(CambiosItemsPruebas, RenombraYMueveDocumentos) {
  const pruebas::Id doc = f().agregarDocumento(nuevo("demanda.pdf", "DEMANDA", 120));
  const std::string id = "doc-" + std::to_string(doc);
  const std::string enCarpeta = IdContenedor::deCarpeta(120, carpeta);

  auto r = modificar(id, "sec-120-documentos", "demanda final.pdf", campos::filename);
  ASSERT_FALSE(r.error) << r.error->descripcion();
  EXPECT_EQ(r.item->filename(), "demanda final.pdf");
  EXPECT_EQ(f().documento(doc)->nombre, "demanda final.pdf");

  // The same name again sends no rename.
  servicio.doble.olvidarSolicitudes();
  r = modificar(id, "sec-120-documentos", "demanda final.pdf", campos::filename);
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(pedidosA("PATCH", "/").empty());

  r = modificar(id, enCarpeta, "demanda final.pdf", campos::parentItemIdentifier);
  ASSERT_FALSE(r.error) << r.error->descripcion();
  EXPECT_EQ(r.item->parentItemIdentifier(), enCarpeta);
  EXPECT_EQ(f().documento(doc)->carpetaId, carpeta);

  // Back to the section, and moved and renamed at once.
  r = modificar(id, "sec-120-documentos", "demanda.pdf",
                campos::parentItemIdentifier | campos::filename);
  ASSERT_FALSE(r.error) << r.error->descripcion();
  EXPECT_EQ(r.item->parentItemIdentifier(), "sec-120-documentos");
  EXPECT_EQ(r.item->filename(), "demanda.pdf");
  EXPECT_FALSE(f().documento(doc)->carpetaId);

  // Personal documents move among the user's own folders only.
  const pruebas::Id nota = f().agregarDocumentoPersonal("nota.txt", "NOTA", personal);
  r = modificar("doc-" + std::to_string(nota), "mis-documentos", "nota.txt",
                campos::parentItemIdentifier);
  ASSERT_FALSE(r.error) << r.error->descripcion();
  EXPECT_EQ(r.item->parentItemIdentifier(), "mis-documentos");
  const auto movida = pedidosA("PUT", "/api/drive/sync/doc/" + std::to_string(nota) + "/mover");
  ASSERT_EQ(movida.size(), 1u);
  EXPECT_EQ(movida[0].cuerpo, R"({"carpetaId":null})");
}

TEST_F(CambiosItemsPruebas, GuardaElContenidoNuevoConElTipoQueTieneElServicio) {
  const pruebas::Id doc = f().agregarDocumento(nuevo("demanda.pdf", "VIEJO", 120));
  const fs::path editado = archivo("editado", "CONTENIDO NUEVO");
  const auto r = modificar("doc-" + std::to_string(doc), "sec-120-documentos", "demanda.pdf",
                           campos::contents, editado);
  ASSERT_FALSE(r.error) << r.error->descripcion();
  const auto enFirma = f().documento(doc);
  EXPECT_EQ(enFirma->contenido, "CONTENIDO NUEVO");
  EXPECT_EQ(enFirma->version, 2);
  EXPECT_EQ(enFirma->mimeType, "application/pdf");
  EXPECT_EQ(r.item->itemVersion().contentVersion, "v2-" + enFirma->updatedAt);
  EXPECT_EQ(leer(editado), "CONTENIDO NUEVO");

  // Without direct uploads (a 404 with no code of its own) the edit goes as a whole.
  servicio.doble.programar(
      "POST", "/api/drive/sync/subir/edicion/" + std::to_string(doc) + "/iniciar", falla(404));
  const fs::path otra = archivo("otra", "TERCERA");
  const auto simple = modificar("doc-" + std::to_string(doc), "sec-120-documentos", "demanda.pdf",
                                campos::contents, otra);
  ASSERT_FALSE(simple.error) << simple.error->descripcion();
  EXPECT_EQ(f().documento(doc)->contenido, "TERCERA");
  const auto webdav = pedidosA("PUT", "/api/drive/webdav/doc/");
  ASSERT_EQ(webdav.size(), 1u);
  EXPECT_EQ(webdav[0].cabecera("Content-Type"), "application/pdf");
}

// The progress of a creation or an edit with contents counts the file's
// bytes, through the direct upload and through the simple one alike; one
// without contents counts its one unit.
TEST_F(CambiosItemsPruebas, ElProgresoCuentaLosBytesQueSeSuben) {
  const pruebas::Id doc = f().agregarDocumento(nuevo("demanda.pdf", "VIEJO", 120));
  const std::int64_t tamano = 700 * 1024 + 3;
  const fs::path origen = archivo("grande", std::string(static_cast<std::size_t>(tamano), 'q'));
  struct Caso {
    std::string nombre;
    bool simple;
    std::function<RespuestaCambio()> hacer;
  };
  int n = 0;
  auto crearUno = [&] { return crear("sec-120-documentos", "nuevo " + std::to_string(++n), origen); };
  auto editar = [&] {
    return modificar("doc-" + std::to_string(doc), "sec-120-documentos", "demanda.pdf",
                     campos::contents, origen);
  };
  const std::vector<Caso> casos = {
      {"creación directa", false, crearUno},
      {"edición directa", false, editar},
      {"creación simple", true, crearUno},
      {"edición simple", true, editar},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servicio.doble.olvidarProgramas();
    if (c.simple) {
      servicio.doble.programar("POST", "/api/drive/sync/subir/iniciar",
                               falla(404, R"({"code":"sinRuta","message":"no existe"})"));
      servicio.doble.programar(
          "POST", "/api/drive/sync/subir/edicion/" + std::to_string(doc) + "/iniciar", falla(404));
    }
    const auto r = c.hacer();
    ASSERT_FALSE(r.error) << r.error->descripcion();
    EXPECT_EQ(r.completadoAlLlamar, tamano);
    EXPECT_EQ(r.totalAlFinal, tamano);
  }
  const auto carpetaNueva = crearCarpeta("sec-120-documentos", "Anexos");
  ASSERT_FALSE(carpetaNueva.error);
  EXPECT_EQ(carpetaNueva.totalAlFinal, 1);
  const auto renombrado = modificar("doc-" + std::to_string(doc), "sec-120-documentos",
                                    "demanda final.pdf", campos::filename);
  ASSERT_FALSE(renombrado.error);
  EXPECT_EQ(renombrado.totalAlFinal, 1);
}

TEST_F(CambiosItemsPruebas, UnaEdicionInterrumpidaDejaElArchivoYElDocumentoComoEstaban) {
  const pruebas::Id doc = f().agregarDocumento(nuevo("demanda.pdf", "VIEJO", 120));
  const fs::path editado = archivo("editado", "NUEVO");
  const pruebas::Id subida = siguienteId();
  pruebas::Falla corte;
  corte.cortarConexion = true;
  corte.veces = 2;
  servicio.doble.programar("PUT", "/almacen/" + std::to_string(subida), corte);
  const auto r = modificar("doc-" + std::to_string(doc), "sec-120-documentos", "demanda.pdf",
                           campos::contents, editado);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->codigo(), fp::servidorInalcanzable);
  EXPECT_EQ(leer(editado), "NUEVO");
  EXPECT_EQ(f().documento(doc)->contenido, "VIEJO");
}

TEST_F(CambiosItemsPruebas, RenombraYMueveCarpetas) {
  const std::string id = IdContenedor::deCarpeta(120, carpeta);
  auto r = modificar(id, "sec-120-documentos", "Pruebas 2024", campos::filename);
  ASSERT_FALSE(r.error) << r.error->descripcion();
  EXPECT_EQ(r.item->filename(), "Pruebas 2024");
  EXPECT_EQ(f().carpeta(carpeta)->nombre, "Pruebas 2024");

  const pruebas::Id destino = f().agregarCarpeta("Anexos", 120);
  servicio.doble.olvidarSolicitudes();
  r = modificar(id, IdContenedor::deCarpeta(120, destino), "Pruebas",
                campos::parentItemIdentifier | campos::filename);
  ASSERT_FALSE(r.error) << r.error->descripcion();
  EXPECT_EQ(r.item->parentItemIdentifier(), IdContenedor::deCarpeta(120, destino));
  EXPECT_EQ(r.item->filename(), "Pruebas");
  // One request carries both the move and the new name.
  EXPECT_THAT(pedidos(), ::testing::ElementsAre("POST /api/drive/sync/carpeta/" +
                                                std::to_string(carpeta) + "/mover"));
  EXPECT_EQ(f().carpeta(carpeta)->parentId, destino);
  EXPECT_EQ(f().carpeta(carpeta)->nombre, "Pruebas");

  // A personal folder moved to the top of the user's documents.
  const pruebas::Id hija = f().agregarCarpetaPersonal("Hija", personal);
  r = modificar(IdContenedor::deCarpeta(std::nullopt, hija), "mis-documentos", "Hija",
                campos::parentItemIdentifier);
  ASSERT_FALSE(r.error) << r.error->descripcion();
  EXPECT_FALSE(f().carpeta(hija)->parentId);
  EXPECT_EQ(memoria->fantasma(hija, 5), IdContenedor::deCarpeta(std::nullopt, hija));
}

TEST_F(CambiosItemsPruebas, UnaColisionAlRenombrarUnaCarpetaEsUnaColisionDeNombre) {
  servicio.doble.programar("PATCH",
                           "/api/drive/sync/carpeta/" + std::to_string(carpeta) + "/renombrar",
                           falla(409, R"({"code":"duplicado"})"));
  const auto r = modificar(IdContenedor::deCarpeta(120, carpeta), "sec-120-documentos", "Otra",
                           campos::filename);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->dominio(), plataforma::kDominioFileProvider);
  EXPECT_EQ(r.error->codigo(), fp::colisionNombre);
}

// What cannot be changed: the code, whether the working set is signalled so
// the system puts the item back, and that nothing changes on the service.
TEST_F(CambiosItemsPruebas, RechazaLoQueNoSePuedeCambiar) {
  const pruebas::Id doc = f().agregarDocumento(nuevo("demanda.pdf", "D", 120));
  const pruebas::Id actuacion =
      f().agregarDocumento(nuevo("auto.pdf", "AUTO", 120, {}, "actuaciones"));
  const pruebas::Id compartida = f().agregarCompartida("De Luis", "luis@acme.test");
  const pruebas::Id docCompartido =
      f().agregarDocumentoCompartido(compartida, "", "acta.pdf", "ACTA");
  const std::string idDoc = "doc-" + std::to_string(doc);
  const std::string idCarpeta = IdContenedor::deCarpeta(120, carpeta);
  const fs::path contenido = archivo("c", "NUEVO");
  struct Caso {
    std::string que, id, padre, nombre;
    plataforma::CamposItem cambiados;
    long codigo;
    bool senal;
  };
  const std::vector<Caso> casos = {
      {"documento compartido", IdContenedor::deDocCompartido(compartida, docCompartido, ""),
       "comp-" + std::to_string(compartida), "otro.pdf", campos::filename, kNoAdmitido, true},
      {"actuación: contenido", "doc-" + std::to_string(actuacion), "sec-120-actuaciones",
       "auto.pdf", campos::contents, kNoAdmitido, true},
      {"actuación: nombre", "doc-" + std::to_string(actuacion), "sec-120-actuaciones", "x.pdf",
       campos::filename, kNoAdmitido, true},
      {"documento a otro expediente", idDoc, IdContenedor::deCarpeta(130, otraCarpeta),
       "demanda.pdf", campos::parentItemIdentifier, kNoAdmitido, false},
      {"documento de expediente a mis documentos", idDoc, "mis-documentos", "demanda.pdf",
       campos::parentItemIdentifier, kNoAdmitido, false},
      {"documento a la sección de actuaciones", idDoc, "sec-120-actuaciones", "demanda.pdf",
       campos::parentItemIdentifier, kNoAdmitido, false},
      {"documento con «/»", idDoc, "sec-120-documentos", "a/b.pdf", campos::filename, kNoAdmitido,
       false},
      {"documento movido y con nombre inválido", idDoc, idCarpeta, "a\tb.pdf",
       campos::filename | campos::parentItemIdentifier, kNoAdmitido, false},
      {"carpeta dentro de sí misma", idCarpeta, idCarpeta, "Pruebas", campos::parentItemIdentifier,
       kNoAdmitido, false},
      {"carpeta a otro expediente", idCarpeta, "sec-130-documentos", "Pruebas",
       campos::parentItemIdentifier, kNoAdmitido, false},
      {"carpeta a la raíz", idCarpeta, std::string(plataforma::kIdContenedorRaiz), "Pruebas",
       campos::filename, kNoAdmitido, false},
      {"carpeta con nombre «..»", idCarpeta, "sec-120-documentos", "..", campos::filename,
       kNoAdmitido, false},
      {"carpeta con nombre largo", idCarpeta, "sec-120-documentos", std::string(300, 'p'),
       campos::filename, kNoAdmitido, false},
      {"expediente", "exp-120", "sistema-orvel", "Otro", campos::filename, fp::elementoInexistente,
       false},
      {"sección", "sec-120-documentos", "exp-120", "Otro", campos::filename,
       fp::elementoInexistente, false},
      {"carpeta compartida", "comp-" + std::to_string(compartida), "compartidas", "Otro",
       campos::filename, fp::elementoInexistente, false},
      {"mis documentos", "mis-documentos", std::string(plataforma::kIdContenedorRaiz), "Otro",
       campos::filename, fp::elementoInexistente, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    {
      std::lock_guard bloqueo(cerrojo);
      senales.clear();
    }
    servicio.doble.olvidarSolicitudes();
    const auto r = modificar(c.id, c.padre, c.nombre, c.cambiados, contenido);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->codigo(), c.codigo);
    EXPECT_EQ(senalesVistas(),
              c.senal ? std::vector<std::string>{kConjunto} : std::vector<std::string>{});
    // At most the document's record was read.
    for (const auto& pedido : pedidos()) EXPECT_THAT(pedido, ::testing::StartsWith("GET "));
  }
  EXPECT_EQ(f().documento(doc)->nombre, "demanda.pdf");
  EXPECT_EQ(f().documento(actuacion)->contenido, "AUTO");
  EXPECT_EQ(f().carpeta(carpeta)->nombre, "Pruebas");
  EXPECT_FALSE(f().carpeta(carpeta)->parentId);

  // A change to an acting's other fields is no change to the service: its record comes back.
  const auto soloFechas =
      modificar("doc-" + std::to_string(actuacion), "sec-120-actuaciones", "auto.pdf", 8);
  ASSERT_FALSE(soloFechas.error) << soloFechas.error->descripcion();
  EXPECT_EQ(soloFechas.item->itemIdentifier(), "doc-" + std::to_string(actuacion));
}

// The destination of a new item, straight from its parent's identifier.
TEST(DestinoCreacion, SoloMisDocumentosLaSeccionDocumentosYLasCarpetasDelServidor) {
  EXPECT_EQ(destino("mis-documentos"), DestinoCreacion{});
  EXPECT_EQ(destino("sec-120-documentos"), (DestinoCreacion{120, std::nullopt}));
  EXPECT_EQ(destino("carp-120-7"), (DestinoCreacion{120, 7}));
  EXPECT_EQ(destino("carp-0-7"), (DestinoCreacion{std::nullopt, 7}));
  for (const char* nada : {"sec-120-actuaciones", "sec-120-actuaciones-prejudiciales", "exp-120",
                           "sistema-orvel", "compartidas", "comp-3", "doc-4", "carp-7", "",
                           "NSFileProviderRootContainerItemIdentifier"}) {
    EXPECT_FALSE(destino(nada)) << nada;
  }
}

}  // namespace
}  // namespace quorvia
