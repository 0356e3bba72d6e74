// A private user for one test of the control command: HOME and XDG in a
// temporary directory, the service double with its CA trusted by the child
// processes, and "dominioBase" pointing at the double.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Compartido/Sesion.h"
#include "apoyo/entorno_temporal.h"
#include "apoyo_cli.h"
#include "plataforma/archivos.h"
#include "plataforma/preferencias.h"
#include "plataforma/ubicaciones.h"
#include "servicio_doble.h"

namespace quorvia::pruebas {

inline constexpr const char* kArbolVacio =
    R"({"success":true,"total":0,"offset":0,"hayMas":false,"expedientes":[]})";
inline constexpr const char* kRutaArbol = "/api/drive/sync/arbol";
inline constexpr const char* kRutaEspera = "/api/drive/sync/esperar";

struct EntornoCli {
  EntornoTemporal entorno;
  ServicioDoble doble;

  explicit EntornoCli(ServicioDoble::Opciones opciones = {}) : doble(std::move(opciones)) {
    entorno.poner("QUORVIA_CA_ADICIONAL", doble.archivoCA().string());
    EXPECT_TRUE(grupo().poner("dominioBase", doble.dominioBase()));
    // The Secret Service item is one per user: start and end without it.
    Sesion::borrarClave();
  }
  ~EntornoCli() { Sesion::borrarClave(); }

  static plataforma::Preferencias grupo() { return plataforma::Preferencias::grupo(); }
  std::filesystem::path casa() const { return entorno.raiz() / "casa"; }
  std::filesystem::path enchufe() const {
    return entorno.raiz() / "ejecucion" / "quorvia-drive.sock";
  }
  static std::filesystem::path registro() { return plataforma::Ubicaciones::registroDominios(); }
  static bool hayMarcador() { return std::filesystem::exists(*Sesion::urlMarcador()); }

  // A session as "--conectar" leaves it, written here directly.
  void guardarSesion(const std::string& clave = "secreto") {
    ASSERT_TRUE(grupo().poner("subdominio", "acme"));
    ASSERT_TRUE(grupo().poner("correo", "ana@acme.test"));
    ASSERT_EQ(Sesion::guardarClave(clave), 0);
  }
  // The registry as the manager writes it, plus the user's refusal when disabled.
  static void registrar(bool habilitado, const std::string& extra = "") {
    std::filesystem::create_directories(registro().parent_path());
    plataforma::escribirAtomico(
        registro(),
        std::string(R"({"dominios":[{"identifier":"quorvia","displayName":"Quorvia Drive")") +
            extra + "}]" + (habilitado ? "" : R"(,"deshabilitados":["quorvia"])") + "}");
  }
  void responderArbol(int estado = 200) {
    doble.responder("GET", kRutaArbol, respuesta(estado, estado == 200 ? kArbolVacio : ""));
  }
  // Nothing of the session stored.
  static void comprobarSinCredenciales() {
    EXPECT_FALSE(grupo().contiene("subdominio"));
    EXPECT_FALSE(grupo().contiene("correo"));
    EXPECT_FALSE(Sesion::leerClave().has_value());
    EXPECT_FALSE(hayMarcador());
  }
};

}  // namespace quorvia::pruebas
