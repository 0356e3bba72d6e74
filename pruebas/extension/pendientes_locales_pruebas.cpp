/*
 * Tests PendientesLocales, which keeps failed uploads as container/name entries under one
 * preference key, kept folders under a second, their parents as integers under a third, and failed
 * creations by template under a fourth. The tests check that a key is written only when a call
 * changes its set, that a store read while its file was unreadable merges into the file later
 * instead of overwriting it, and that kept folders are released only when nothing at or below them
 * waits. They also check restarts, wrong value types, non-UTF-8 names, concurrent threads and
 * failed writes that are retried.
 */
#include "Extension/PendientesLocales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Extension/AlmacenExtension.h"
#include "apoyo/archivo_ilegible.h"
#include "apoyo/entorno_temporal.h"
#include "plataforma/registro.h"
#include "plataforma/ubicaciones.h"
#include "plataforma/utf8.h"

namespace quorvia {
namespace {

using pruebas::EntornoTemporal;
using Textos = std::vector<std::string>;

// Keys the tests read and write directly, to check what the store saved or to plant values behind
// its back.
constexpr const char* kPendientes = "quorvia.pendientesLocales.v1";
constexpr const char* kConservadas = "quorvia.carpetasConservadas.v1";
constexpr const char* kMadres = "quorvia.madresConservadas.v1";
constexpr const char* kPlantillas = "quorvia.pendientesPorPlantilla.v1";

// Builds a stored pending entry the way the tests expect it: container, the 0x1f separator, then
// the file name, so entrada("carp-5-7", "acta.pdf") gives "carp-5-7\x1facta.pdf".
std::string entrada(const std::string& padre, const std::string& nombre) {
  return padre + '\x1f' + nombre;
}

// What is stored under a key, sorted (the store keeps no order).
std::optional<Textos> guardado(const char* clave) {
  // Returns nullopt when the key is absent; sorting only applies when a list was found.
  auto textos = preferenciasExtension().textos(clave);
  if (textos) std::sort(textos->begin(), textos->end());
  return textos;
}

// A marker written behind the store's back: it survives only if the store
// does not write the key again.
void marcar(const char* clave) { preferenciasExtension().poner(clave, Textos{"marca"}); }

TEST(PendientesLocales, FallosYSubidasSeGuardanSoloCuandoCambianAlgo) {
  EntornoTemporal entorno;
  PendientesLocales pendientes(preferenciasExtension());

  pendientes.fallo("carp-5-7", "acta.pdf");
  EXPECT_EQ(guardado(kPendientes), (Textos{entrada("carp-5-7", "acta.pdf")}));

  // If either of the next two calls wrote the key, this marker would be replaced by the real set
  // and the check below would fail.
  marcar(kPendientes);
  pendientes.fallo("carp-5-7", "acta.pdf");  // already there: nothing stored
  pendientes.subio("carp-5-7", "otro.pdf");  // never recorded: nothing stored
  EXPECT_EQ(guardado(kPendientes), (Textos{"marca"}));

  pendientes.fallo("mis-documentos", "b.txt");
  EXPECT_EQ(guardado(kPendientes),
            (Textos{entrada("carp-5-7", "acta.pdf"), entrada("mis-documentos", "b.txt")}));
  pendientes.subio("carp-5-7", "acta.pdf");
  EXPECT_EQ(guardado(kPendientes), (Textos{entrada("mis-documentos", "b.txt")}));
  // The container's only pending entry was uploaded, so nothing waits in it any more.
  EXPECT_FALSE(pendientes.hayEn("carp-5-7"));
}

TEST(PendientesLocales, UnAlmacenIlegibleNoSePisaYLoNuevoSeLeJunta) {
  EntornoTemporal entorno;
  auto almacen = preferenciasExtension();
  ASSERT_TRUE(almacen.poner(kPendientes, Textos{entrada("carp-5-7", "acta.pdf"),
                                                entrada("mis-documentos", "b.txt")}));
  // A failed creation, and a kept folder with its parent.
  ASSERT_TRUE(almacen.poner(kPlantillas, Textos{"crea-1\x1f" + entrada("carp-5-7", "acta.pdf")}));
  ASSERT_TRUE(almacen.poner(kConservadas, Textos{"carp-5-1"}));
  ASSERT_TRUE(almacen.poner(kMadres, plataforma::DiccionarioEnteros{{"carp-5-1", 0}}));
  std::unique_ptr<PendientesLocales> pendientes;
  {
    // While this object lives the store's file cannot be read, so the store built next starts
    // without the saved sets.
    pruebas::ArchivoIlegible ilegible(almacen.archivo());
    pendientes = std::make_unique<PendientesLocales>(almacen);
    pendientes->fallo("carp-5-9", "nuevo.pdf");
    pendientes->subio("mis-documentos", "b.txt");
    // The failed creation tried again under another name.
    pendientes->fallo("carp-5-7", "acta firmada.pdf", "crea-1");
    pendientes->anotarConservada("carp-5-2", 1);
    // Nothing is released while the saved set is unknown, even though carp-5-1 had no pending
    // items.
    EXPECT_TRUE(pendientes->tomarConservadasSinPendientes().empty());
  }
  // The first change after the file is readable writes the saved entries merged with everything
  // done meanwhile: b.txt is gone, acta.pdf became acta firmada.pdf and both carp-5-9 entries are
  // present.
  pendientes->fallo("carp-5-9", "otro.pdf");
  EXPECT_EQ(guardado(kPendientes),
            (Textos{entrada("carp-5-7", "acta firmada.pdf"), entrada("carp-5-9", "nuevo.pdf"),
                    entrada("carp-5-9", "otro.pdf")}));
  EXPECT_EQ(guardado(kConservadas), (Textos{"carp-5-1", "carp-5-2"}));
  // The parent recorded while unreadable joins the saved one instead of replacing the map.
  EXPECT_EQ(almacen.enteros(kMadres),
            (plataforma::DiccionarioEnteros{{"carp-5-1", 0}, {"carp-5-2", 1}}));
  EXPECT_TRUE(pendientes->hayEn("carp-5-7"));
  EXPECT_FALSE(pendientes->hayEn("mis-documentos"));
}

// Membership is by exact container id, not by prefix: carp-5-70 must not count for carp-5-7 or
// carp-5-700.
TEST(PendientesLocales, HayEnMiraSoloElContenedorExacto) {
  EntornoTemporal entorno;
  PendientesLocales pendientes(preferenciasExtension());
  pendientes.fallo("carp-5-70", "acta.pdf");
  EXPECT_TRUE(pendientes.hayEn("carp-5-70"));
  EXPECT_FALSE(pendientes.hayEn("carp-5-7"));
  EXPECT_FALSE(pendientes.hayEn("carp-5-"));
  EXPECT_FALSE(pendientes.hayEn("carp-5-700"));
  pendientes.fallo("carp-5-7", "b.pdf");
  EXPECT_TRUE(pendientes.hayEn("carp-5-7"));
  EXPECT_FALSE(pendientes.hayEn("sec-5-documentos"));

  // A file name with the separator in it is recorded and removed like any other.
  pendientes.fallo("sec-5-documentos", "raro\x1fnombre\x1f");
  EXPECT_TRUE(pendientes.hayEn("sec-5-documentos"));
  pendientes.subio("sec-5-documentos", "raro\x1fnombre\x1f");
  EXPECT_FALSE(pendientes.hayEn("sec-5-documentos"));
  EXPECT_EQ(guardado(kPendientes),
            (Textos{entrada("carp-5-7", "b.pdf"), entrada("carp-5-70", "acta.pdf")}));
}

TEST(PendientesLocales, ConservadasSeDevuelvenCuandoYaNoTienenPendientes) {
  EntornoTemporal entorno;
  PendientesLocales pendientes(preferenciasExtension());
  pendientes.fallo("carp-5-2", "b.pdf");
  pendientes.anotarConservada("carp-5-2", 0);
  pendientes.anotarConservada("carp-5-1", 0);
  EXPECT_EQ(guardado(kConservadas), (Textos{"carp-5-1", "carp-5-2"}));

  marcar(kConservadas);
  marcar(kMadres);
  // Repeating a kept folder, with a parent or without one, changes no set, so both markers
  // survive.
  pendientes.anotarConservada("carp-5-1", 0);  // already kept: nothing stored
  pendientes.anotarConservada("carp-5-1");
  EXPECT_EQ(guardado(kConservadas), (Textos{"marca"}));
  EXPECT_EQ(guardado(kMadres), (Textos{"marca"}));

  // Taken, it goes to no other caller, and stays stored until confirmed.
  EXPECT_EQ(pendientes.tomarConservadasSinPendientes(), (Textos{"carp-5-1"}));
  EXPECT_EQ(pendientes.tomarConservadasSinPendientes(), Textos{});
  EXPECT_EQ(guardado(kConservadas), (Textos{"marca"}));
  // Giving back makes the folder available to the next caller without confirming its removal.
  pendientes.devolverLiberadas({"carp-5-1"});
  EXPECT_EQ(pendientes.tomarConservadasSinPendientes(), (Textos{"carp-5-1"}));
  pendientes.confirmarLiberadas({"carp-5-1"});
  EXPECT_EQ(guardado(kConservadas), (Textos{"carp-5-2"}));

  marcar(kConservadas);
  EXPECT_EQ(pendientes.tomarConservadasSinPendientes(), Textos{});
  EXPECT_EQ(guardado(kConservadas), (Textos{"marca"}));  // nothing taken, nothing stored

  pendientes.subio("carp-5-2", "b.pdf");
  pendientes.anotarConservada("carp-5-10", 0);
  const Textos libres = pendientes.tomarConservadasSinPendientes();
  // Results come in string order, which puts carp-5-10 before carp-5-2.
  EXPECT_EQ(libres, (Textos{"carp-5-10", "carp-5-2"}));
  pendientes.confirmarLiberadas(libres);
  EXPECT_EQ(guardado(kConservadas), Textos{});
}

// A kept folder goes once neither it nor a kept folder below it holds pending
// items. One whose parent is not known may be below any kept folder of its
// place: while something waits in it or below it, none of them goes.
TEST(PendientesLocales, CadaConservadaSeVaCuandoNadaDebajoTienePendientes) {
  struct Conservada {
    std::string id;
    std::optional<std::int64_t> madre;
  };
  struct Caso {
    std::string nombre;
    std::vector<Conservada> conservadas;
    Textos conPendientes;
    Textos libres;
  };
  // Parents refer to the last number of a folder in the same place: carp-5-2 has parent 1, which
  // is carp-5-1. In the first case a pending carp-5-3 blocks itself, carp-5-2 and carp-5-1,
  // leaving only carp-5-4, whose parent is 0.
  const std::vector<Conservada> familia = {
      {"carp-5-1", 0}, {"carp-5-2", 1}, {"carp-5-3", 2}, {"carp-5-4", 0}};
  // In the case with an unknown parent higher up, carp-5-1 is blocked by its pending child and
  // could itself sit below any folder of place 5, so carp-5-3 stays too and only carp-0-3 goes.
  const std::vector<Caso> casos = {
      {"espera el nieto", familia, {"carp-5-3"}, {"carp-5-4"}},
      {"espera el hijo", familia, {"carp-5-2"}, {"carp-5-3", "carp-5-4"}},
      {"espera el padre", familia, {"carp-5-1"}, {"carp-5-2", "carp-5-3", "carp-5-4"}},
      {"otros lugares",
       {{"carp-5-1", 0}, {"carp-7-1", 0}, {"carp-0-9", 0}},
       {"carp-5-1"},
       {"carp-0-9", "carp-7-1"}},
      {"madre que no se conserva", {{"carp-5-2", 1}, {"carp-5-3", 0}}, {"carp-5-2"}, {"carp-5-3"}},
      {"madre desconocida",
       {{"carp-5-1", 0}, {"carp-5-2", std::nullopt}, {"carp-7-1", 0}},
       {"carp-5-2"},
       {"carp-7-1"}},
      {"madre desconocida más arriba",
       {{"carp-5-1", std::nullopt}, {"carp-5-2", 1}, {"carp-5-3", 0}, {"carp-0-3", 0}},
       {"carp-5-2"},
       {"carp-0-3"}},
      {"sin nada pendiente", familia, {}, {"carp-5-1", "carp-5-2", "carp-5-3", "carp-5-4"}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    EntornoTemporal entorno;
    PendientesLocales pendientes(preferenciasExtension());
    for (const auto& c : caso.conservadas) pendientes.anotarConservada(c.id, c.madre);
    for (const auto& id : caso.conPendientes) pendientes.fallo(id, "escrito.docx");
    EXPECT_EQ(pendientes.tomarConservadasSinPendientes(), caso.libres);
    // The parents survive a restart.
    pendientes.devolverLiberadas(caso.libres);
    PendientesLocales reiniciada(preferenciasExtension());
    EXPECT_EQ(reiniciada.tomarConservadasSinPendientes(), caso.libres);
  }
}

TEST(PendientesLocales, SobreviveAUnReinicioYUnValorDeOtroTipoEsUnConjuntoVacio) {
  EntornoTemporal entorno;
  {
    PendientesLocales pendientes(preferenciasExtension());
    pendientes.fallo("carp-5-7", "acta.pdf");
    pendientes.anotarConservada("carp-5-7", 0);
    pendientes.anotarConservada("carp-5-8", 0);
  }
  PendientesLocales reiniciada(preferenciasExtension());
  EXPECT_TRUE(reiniciada.hayEn("carp-5-7"));
  EXPECT_EQ(reiniciada.tomarConservadasSinPendientes(), (Textos{"carp-5-8"}));

  // Values of the wrong type are read as empty sets rather than failing the constructor.
  preferenciasExtension().poner(kPendientes, std::string("no es una lista"));
  preferenciasExtension().poner(kConservadas, std::int64_t{3});
  PendientesLocales vacia(preferenciasExtension());
  EXPECT_FALSE(vacia.hayEn("carp-5-7"));
  EXPECT_EQ(vacia.tomarConservadasSinPendientes(), Textos{});
}

TEST(PendientesLocales, HilosALaVezNoPierdenEntradasGuardadas) {
  EntornoTemporal entorno;
  PendientesLocales pendientes(preferenciasExtension());
  std::vector<std::thread> hilos;
  for (int h = 0; h < 4; ++h) {
    hilos.emplace_back([&, h] {
      for (int i = 0; i < 25; ++i) {
        pendientes.fallo("carp-0-" + std::to_string(h), std::to_string(i));
        if (i % 5 == 0) pendientes.subio("carp-0-" + std::to_string(h), std::to_string(i));
      }
    });
  }
  for (auto& hilo : hilos) hilo.join();
  // The last store holds the final set: each store is made with the set it saves.
  const auto textos = guardado(kPendientes);
  ASSERT_TRUE(textos);
  // Each thread adds 25 names and uploads those with i divisible by 5 (0, 5, 10, 15, 20), leaving
  // 20 per container and 80 in all.
  EXPECT_EQ(textos->size(), 4u * 20u);
  for (int h = 0; h < 4; ++h) EXPECT_TRUE(pendientes.hayEn("carp-0-" + std::to_string(h)));
}

TEST(PendientesLocales, UnNombreQueNoEsUtf8NoBloqueaNiSePierde) {
  // File names on Linux are bytes: one that is not UTF-8 is kept like any
  // other, beside the rest, and its folder stays kept across a restart.
  EntornoTemporal entorno;
  const std::string raro = "informe\xff\xfe.pdf";
  // Stored beside the raw name, it must stay a separate entry, which the check after its upload
  // confirms.
  const std::string pariente = "informe%FF%FE.pdf";  // a real name that looks like an escape
  {
    PendientesLocales pendientes(preferenciasExtension());
    pendientes.fallo("carp-5-7", "acta.pdf");
    pendientes.fallo("carp-5-8", raro);
    pendientes.fallo("carp-5-9", pariente);
    pendientes.anotarConservada("carp-5-8");
  }
  PendientesLocales reiniciada(preferenciasExtension());
  EXPECT_TRUE(reiniciada.hayEn("carp-5-7"));
  EXPECT_TRUE(reiniciada.hayEn("carp-5-8"));
  EXPECT_TRUE(reiniciada.hayEn("carp-5-9"));
  // carp-5-8 is kept but its odd name still waits, so it cannot be released.
  EXPECT_EQ(reiniciada.tomarConservadasSinPendientes(), Textos{}) << "the upload is still pending";
  reiniciada.subio("carp-5-9", pariente);
  EXPECT_TRUE(reiniciada.hayEn("carp-5-8")) << "two names never share an entry";
  reiniciada.subio("carp-5-8", raro);
  EXPECT_FALSE(reiniciada.hayEn("carp-5-8"));
  EXPECT_EQ(reiniciada.tomarConservadasSinPendientes(), Textos{"carp-5-8"});
  EXPECT_TRUE(PendientesLocales(preferenciasExtension()).hayEn("carp-5-7"));
  const auto guardadas = guardado(kPendientes);
  ASSERT_TRUE(guardadas);
  // Every stored entry is valid UTF-8 even though one name was not, while the restart above still
  // finds that name and removes it by its original bytes.
  for (const auto& e : *guardadas) EXPECT_TRUE(plataforma::esUtf8Valido(e)) << e;
}

TEST(PendientesLocales, UnGuardadoFallidoSeAnotaYSeReintenta) {
  EntornoTemporal entorno;
  plataforma::RegistroEnMemoria registro;
  // The suite's directory is a file for now: every write fails.
  const auto bloqueo = entorno.raiz() / "bloqueo";
  std::ofstream(bloqueo) << "x";
  const plataforma::Preferencias almacen(bloqueo / "extension.json");
  PendientesLocales pendientes(almacen);
  // Both calls try to write under a directory path that is a file, and the failure is logged
  // naming the key.
  pendientes.fallo("carp-5-7", "acta.pdf");
  pendientes.anotarConservada("carp-5-7");
  const auto errores = registro.textos("errores");
  ASSERT_FALSE(errores.empty());
  EXPECT_NE(errores.front().find(kPendientes), std::string::npos) << errores.front();

  // Once the place can be written, the next change of the store writes both sets.
  std::filesystem::remove(bloqueo);
  std::filesystem::create_directories(bloqueo);
  // carp-5-7 still waits, so nothing is released.
  EXPECT_EQ(pendientes.tomarConservadasSinPendientes(), Textos{});
  // A fresh store over the same file finds the pending entry, so the sets that failed to write
  // reached the file once the directory existed.
  PendientesLocales reiniciada(almacen);
  EXPECT_TRUE(reiniciada.hayEn("carp-5-7"));
  EXPECT_EQ(reiniciada.tomarConservadasSinPendientes(), Textos{});
}

// The shared store writes to the extension's preference file under the user's configuration
// folder, and each call returns the same object.
TEST(PendientesLocales, LaCompartidaUsaLaSuiteDeLaExtension) {
  EntornoTemporal entorno;
  PendientesLocales::compartida().fallo("mis-documentos", "a.txt");
  EXPECT_EQ(preferenciasExtension().archivo(), plataforma::Ubicaciones::configuracion() /
                                                   "quorvia" / "preferencias" /
                                                   "com.quorvia.desktop.OrvelDriveExtension.json");
  EXPECT_EQ(guardado(kPendientes), (Textos{entrada("mis-documentos", "a.txt")}));
  EXPECT_EQ(&PendientesLocales::compartida(), &PendientesLocales::compartida());
}

}  // namespace
}  // namespace quorvia
