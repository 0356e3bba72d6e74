// The double's certificate and its Basic check.
#include <gtest/gtest.h>

#include <filesystem>

#include "clientes.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {
namespace {

struct CasoCertificado {
  std::vector<std::string> subdominios;
  std::string anfitrion;
  bool otraCa;  // trust the CA of another double instead
  bool verifica;
};

TEST(DobleCertificado, VerificaSoloLosNombresQueNombraYSoloConSuCa) {
  const std::vector<CasoCertificado> casos = {
      {{"acme"}, "acme.localhost", false, true},
      {{"acme"}, "localhost", false, true},
      {{"acme"}, "127.0.0.1", false, true},
      {{"acme"}, "otra.localhost", false, false},
      {{"acme"}, "x.acme.localhost", false, false},
      {{"acme"}, "acme.localhost", true, false},
      {{"uno", "dos"}, "dos.localhost", false, true},
      {{"uno", "dos"}, "acme.localhost", false, false},
  };
  ServicioDoble ajeno;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.anfitrion + (c.otraCa ? " (otra CA)" : ""));
    ServicioDoble::Opciones opciones;
    opciones.subdominios = c.subdominios;
    ServicioDoble doble(opciones);
    auto cliente = clienteHttplib(doble, c.anfitrion, c.otraCa ? ajeno.archivoCA().string() : "");
    cliente->set_basic_auth("ana@acme.test", "secreto");
    const auto r = cliente->Get("/cualquiera");
    if (c.verifica) {
      ASSERT_TRUE(r) << httplib::to_string(r.error());
      EXPECT_EQ(r->status, 404);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), httplib::Error::SSLServerVerification);
      EXPECT_TRUE(doble.solicitudes().empty());
    }
  }
}

TEST(DobleCertificado, ArchivoDeLaCaViveLoQueElDoble) {
  std::filesystem::path ca;
  {
    ServicioDoble doble;
    ca = doble.archivoCA();
    ASSERT_TRUE(std::filesystem::is_regular_file(ca));
    EXPECT_EQ(doble.urlBase(), "https://acme.localhost:" + std::to_string(doble.puerto()));
    EXPECT_EQ(doble.dominioBase(), "localhost:" + std::to_string(doble.puerto()));
  }
  EXPECT_FALSE(std::filesystem::exists(ca));
}

TEST(DobleArranque, PuertoPedidoSeUsaYUnoOcupadoEsError) {
  std::uint16_t libre = 0;
  {
    ServicioDoble anterior;
    libre = anterior.puerto();
  }
  ServicioDoble::Opciones opciones;
  opciones.puerto = libre;
  ServicioDoble doble(opciones);
  EXPECT_EQ(doble.puerto(), libre);
  auto cliente = clienteHttplib(doble);
  const auto r = cliente->Get("/");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 401);
  // Taken by `doble`: a second server may not share it.
  EXPECT_THROW(ServicioDoble{opciones}, std::runtime_error);
}

TEST(DobleCertificado, SubdominioQueNoEsEtiquetaDnsSeRechaza) {
  for (const std::string malo : {"", "a.b", "*", "con espacio", "-guion"}) {
    ServicioDoble::Opciones opciones;
    opciones.subdominios = {malo};
    EXPECT_THROW(ServicioDoble{opciones}, std::invalid_argument) << malo;
  }
}

struct CasoAutorizacion {
  const char* descripcion;
  std::string metodo;
  std::string ruta;
  std::optional<std::string> autorizacion;
  int estado;
};

TEST(DobleAutorizacion, CadaSolicitudPasaPorBasicSalvoLasRutasExentas) {
  ServicioDoble::Opciones opciones;
  opciones.correo = "luis@bufete.test";
  opciones.clave = "a:b:c";  // a password may hold ':'; only the first one splits
  ServicioDoble doble(opciones);
  Respuesta creado;
  creado.estado = 201;
  doble.responder("GET", "/api/drive/sync/arbol", Respuesta{});
  doble.responder("PUT", "/almacen/obj-1", creado);
  doble.responder("GET", "/almacen/obj-1", Respuesta{});
  doble.eximirDeAutorizacion("PUT", "/almacen/");

  const std::string bien = "Basic bHVpc0BidWZldGUudGVzdDphOmI6Yw==";
  const std::vector<CasoAutorizacion> casos = {
      {"credenciales correctas", "GET", "/api/drive/sync/arbol", bien, 200},
      {"sin cabecera", "GET", "/api/drive/sync/arbol", std::nullopt, 401},
      {"clave corta", "GET", "/api/drive/sync/arbol", "Basic bHVpc0BidWZldGUudGVzdDphOmI=", 401},
      {"otro usuario", "GET", "/api/drive/sync/arbol", kBasicAna, 401},
      {"otro esquema", "GET", "/api/drive/sync/arbol",
       "Bearer bHVpc0BidWZldGUudGVzdDphOmI6Yw==", 401},
      {"ruta desconocida con credenciales", "GET", "/nada", bien, 404},
      {"ruta desconocida sin credenciales", "GET", "/nada", std::nullopt, 401},
      {"almacen exento", "PUT", "/almacen/obj-1", std::nullopt, 201},
      {"almacen, otro metodo", "GET", "/almacen/obj-1", std::nullopt, 401},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.descripcion);
    auto cliente = clienteHttplib(doble);
    httplib::Headers cabeceras;
    if (c.autorizacion) cabeceras.emplace("Authorization", *c.autorizacion);
    const auto r = c.metodo == "PUT" ? cliente->Put(c.ruta.c_str(), cabeceras, "datos",
                                                    "application/octet-stream")
                                     : cliente->Get(c.ruta.c_str(), cabeceras);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.estado);
    if (c.estado == 401) {
      EXPECT_EQ(r->get_header_value("WWW-Authenticate"), "Basic realm=\"Quorvia\"");
    }
  }
  // Refused requests are recorded too.
  EXPECT_EQ(doble.solicitudes().size(), casos.size());
}

TEST(DobleAutorizacion, CorreoVacioSeAceptaConSoloLaClave) {
  ServicioDoble::Opciones opciones;
  opciones.correo = "";
  opciones.clave = "solo-clave";
  ServicioDoble doble(opciones);
  doble.responder("GET", "/r", Respuesta{});
  auto cliente = clienteHttplib(doble);
  const auto r = cliente->Get("/r", {{"Authorization", "Basic OnNvbG8tY2xhdmU="}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace quorvia::pruebas
