// The local tree while what it reads cannot be read for a moment: the App
// Group settings that name its owner, or the snapshot file itself. Nothing
// stored (pending deletions, fingerprints, names shown) may be dropped or
// written over, and all of it is there once the reads work again.
#include <gtest/gtest.h>

#include <filesystem>

#include "Extension/ArbolLocal.h"
#include "apoyo/archivo_ilegible.h"
#include "apoyo/entorno_temporal.h"
#include "apoyo/reloj_manual.h"
#include "arbol_apoyo.h"
#include "plataforma/preferencias.h"

namespace quorvia {
namespace {

namespace fs = std::filesystem;
using pruebas::ArchivoIlegible;

class ArbolLecturaPrueba : public ::testing::Test {
 protected:
  ArbolLecturaPrueba() {
    auto grupo = plataforma::Preferencias::grupo();
    grupo.poner("subdominio", "acme");
    grupo.poner("correo", "ana@acme.test");
    grupo.poner("dominioBase", "localhost:1");
  }

  // A snapshot of the session's owner with what only the file keeps: a
  // deletion not yet reported and the fingerprint last shown.
  void sembrar() {
    Instantanea n = pruebas::instantaneaCon(ArbolLocal::duenioActual(), {pruebas::expediente(7)},
                                            {}, {pruebas::doc(1, 7)});
    n.bajasPendientes = std::vector<std::string>{"doc-5"};
    n.huellas = std::map<std::string, std::string>{{"orvel", "huella"}};
    pruebas::escribirInstantanea(archivo, n);
  }

  std::unique_ptr<ArbolLocal> nuevo() {
    return std::make_unique<ArbolLocal>(archivo, &ArbolLocal::duenioActual, reloj, estadoRaiz);
  }

  // What the extension does with the tree meanwhile: a lookup, the names of a
  // system listing, a save.
  static void trabajar(ArbolLocal& arbol) {
    arbol.conocidos("orvel");
    arbol.registrar({{8, "Ocho", "orvel"}});
    arbol.guardar(true);
  }

  // The stored snapshot as it was sown, in the file and in the tree.
  void compruebaIntacto(ArbolLocal& arbol) {
    const auto leida = pruebas::leerInstantanea(archivo);
    ASSERT_TRUE(leida) << "el archivo sigue ahí";
    EXPECT_EQ(leida->bajasPendientes, std::vector<std::string>{"doc-5"});
    EXPECT_EQ(leida->huellas, (std::map<std::string, std::string>{{"orvel", "huella"}}));
    EXPECT_TRUE(arbol.conocidos("orvel").contains(7));
    EXPECT_EQ(arbol.huellaEmitida("orvel"), "huella");
    EXPECT_EQ(arbol.tomarEliminadosPendientes(), std::vector<std::string>{"doc-5"});
  }

  pruebas::EntornoTemporal entorno;
  pruebas::RelojManual reloj;
  EstadoRaiz estadoRaiz{reloj};
  fs::path archivo = entorno.raiz() / "soporte" / "OrvelDrive" / "arbol-v1.json";
};

TEST_F(ArbolLecturaPrueba, AjustesDelDuenioIlegiblesNoBorranLaInstantanea) {
  // Before the first load and after it: neither reads as another owner.
  for (const bool cargadaAntes : {false, true}) {
    SCOPED_TRACE(cargadaAntes ? "ya cargada" : "sin cargar");
    sembrar();
    auto arbol = nuevo();
    if (cargadaAntes) arbol->cargarSiHaceFalta();
    {
      ArchivoIlegible ajustes(plataforma::Preferencias::grupo().archivo());
      trabajar(*arbol);
      EXPECT_TRUE(fs::exists(archivo));
    }
    compruebaIntacto(*arbol);
  }
}

TEST_F(ArbolLecturaPrueba, UnArchivoIlegibleNoSeReemplazaYSeLeeDespues) {
  sembrar();
  auto arbol = nuevo();
  {
    ArchivoIlegible ilegible(archivo);
    trabajar(*arbol);
    arbol->registrarEmitidos("orvel", {{8, "Ocho", "orvel"}}, {});
    EXPECT_FALSE(arbol->estado().cargadaDeDisco) << "se vuelve a intentar";
  }
  trabajar(*arbol);
  EXPECT_EQ(arbol->conocidos("orvel"), (std::set<Entero>{7, 8}));
  compruebaIntacto(*arbol);
}

}  // namespace
}  // namespace quorvia
