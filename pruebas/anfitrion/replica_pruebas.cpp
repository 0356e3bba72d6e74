// The replica on its own: what a listing and a change batch leave in it, and
// that it all survives closing and opening the database again.
#include "anfitrion/Replica.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "apoyo/entorno_temporal.h"

namespace quorvia::anfitrion {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
const std::string kRaiz(plataforma::kIdContenedorRaiz);

ItemReplica item(std::string id, std::string padre, std::string nombre, bool carpeta = false,
                 std::string version = "1") {
  ItemReplica i;
  i.id = std::move(id);
  i.padre = std::move(padre);
  i.nombre = std::move(nombre);
  i.carpeta = carpeta;
  i.tipo = carpeta ? "inode/directory" : "application/pdf";
  i.tamano = carpeta ? std::nullopt : std::optional<std::int64_t>(10);
  i.version = {version, "m" + version};
  i.capacidades = 3;
  return i;
}

std::vector<std::string> visibles(const Replica& r, const std::string& padre) {
  std::vector<std::string> v;
  for (const auto& h : r.hijos(padre)) v.push_back(h.visible);
  return v;
}

class ReplicaPruebas : public ::testing::Test {
 protected:
  pruebas::EntornoTemporal entorno;
  std::filesystem::path archivo = entorno.raiz() / "datos" / "anfitrion" / "quorvia.sqlite";
};

TEST_F(ReplicaPruebas, UnListadoReemplazaLosHijosYSobreviveAlReabrir) {
  std::uint64_t inodoA = 0;
  {
    auto r = Replica::abrir(archivo);
    r->aplicarListado(kRaiz, {item("carp-1", kRaiz, "A", true), item("doc-1", kRaiz, "x.pdf")});
    r->aplicarListado("carp-1",
                      {item("doc-2", "carp-1", "y.pdf"), item("doc-3", "carp-1", "y.pdf")});
    inodoA = r->inodo("carp-1");
    EXPECT_EQ(r->inodo("carp-1"), inodoA);
    EXPECT_EQ(r->inodo(kRaiz), 1u);
    r->marcarEnDisco("doc-2", "1", 12);
    r->guardarAncla("ancla-7");
  }
  struct stat st {};
  ASSERT_EQ(::stat(archivo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(archivo.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  auto r = Replica::abrir(archivo);
  EXPECT_THAT(visibles(*r, kRaiz), ElementsAre("A", "x.pdf"));
  EXPECT_THAT(visibles(*r, "carp-1"), ElementsAre("y (2).pdf", "y.pdf"));
  EXPECT_EQ(r->hijo("carp-1", "y (2).pdf")->id, "doc-3");
  EXPECT_TRUE(r->item("carp-1")->listado);
  EXPECT_EQ(r->item("doc-2")->enDisco, "1");
  EXPECT_EQ(r->item("doc-2")->tamano, 12);
  EXPECT_EQ(r->inodo("carp-1"), inodoA);
  EXPECT_EQ(r->idDeInodo(inodoA), "carp-1");
  EXPECT_EQ(r->ancla(), "ancla-7");
  EXPECT_THAT(r->contenedoresListados(), UnorderedElementsAre(kRaiz, "carp-1"));

  // A folder no longer listed goes with everything under it; the kernel is
  // told which names went away.
  const auto inv = r->aplicarListado(kRaiz, {item("doc-1", kRaiz, "x.pdf")});
  EXPECT_FALSE(r->item("carp-1"));
  EXPECT_FALSE(r->item("doc-2"));
  EXPECT_THAT(inv.entradas, ::testing::Contains(Pair(kRaiz, "A")));
  EXPECT_THAT(inv.borrados, UnorderedElementsAre("carp-1", "doc-2", "doc-3"));
}

TEST_F(ReplicaPruebas, LosCambiosMuevenRenombranYBorran) {
  auto r = Replica::abrir(archivo);
  r->aplicarListado(kRaiz, {item("carp-1", kRaiz, "A", true), item("carp-2", kRaiz, "B", true)});
  r->aplicarListado("carp-1", {item("doc-1", "carp-1", "x.pdf"), item("doc-2", "carp-1", "z.pdf")});
  r->aplicarListado("carp-2", {item("doc-3", "carp-2", "x.pdf")});

  // doc-1 moves into B beside a sibling of the same name; doc-2 is deleted.
  const auto inv = r->aplicarCambios({item("doc-1", "carp-2", "x.pdf", false, "2")}, {"doc-2"});
  EXPECT_THAT(visibles(*r, "carp-1"), ElementsAre());
  EXPECT_THAT(visibles(*r, "carp-2"), ElementsAre("x (2).pdf", "x.pdf"));
  EXPECT_EQ(r->hijo("carp-2", "x.pdf")->id, "doc-1");  // doc-1 comes first by identifier
  EXPECT_THAT(inv.entradas,
              ::testing::IsSupersetOf(
                  {Pair("carp-1", "x.pdf"), Pair("carp-1", "z.pdf"), Pair("carp-2", "x.pdf")}));
  EXPECT_THAT(inv.items, ::testing::Contains("doc-1"));
  EXPECT_EQ(r->item("doc-1")->version.contentVersion, "2");
}

// A listing or a fetch asked before a change pass, a rename or a creation and
// answered after it holds an older picture: it must not undo what came meanwhile.
TEST_F(ReplicaPruebas, UnListadoAntiguoNoDeshaceLoQueLlegoMientras) {
  struct Caso {
    const char* que;
    // Made between asking for the listing of carp-2 and applying it.
    std::function<void(Replica&)> mientras;
    std::vector<ItemReplica> listado;  // carp-2 as the service was when asked
    std::vector<std::string> enCarp2;  // what carp-2 holds afterwards
  };
  const std::vector<Caso> casos = {
      {"doc-1 se movió a carp-2",
       [](Replica& r) { r.aplicarCambios({item("doc-1", "carp-2", "x.pdf", false, "2")}, {}); },
       {item("doc-3", "carp-2", "y.pdf")},
       {"doc-1", "doc-3"}},
      {"doc-3 salió de carp-2",
       [](Replica& r) { r.aplicarCambios({item("doc-3", "carp-1", "y.pdf", false, "2")}, {}); },
       {item("doc-3", "carp-2", "y.pdf")},
       {}},
      {"doc-3 se borró", [](Replica& r) { r.aplicarCambios({}, {"doc-3"}); },
       {item("doc-3", "carp-2", "y.pdf")},
       {}},
      {"el servicio tomó un archivo nuevo",
       [](Replica& r) { r.reemplazarLocal("local-1", item("doc-9", "carp-2", "n.pdf")); },
       {item("doc-3", "carp-2", "y.pdf")},
       {"doc-3", "doc-9"}},
      // What did not change meanwhile follows the listing as always.
      {"nada cambió", [](Replica&) {}, {item("doc-4", "carp-2", "w.pdf")}, {"doc-4"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    std::filesystem::remove_all(archivo.parent_path());
    auto r = Replica::abrir(archivo);
    r->aplicarListado(kRaiz, {item("carp-1", kRaiz, "A", true), item("carp-2", kRaiz, "B", true)});
    r->aplicarListado("carp-1", {item("doc-1", "carp-1", "x.pdf")});
    r->aplicarListado("carp-2", {item("doc-3", "carp-2", "y.pdf")});
    auto local = item("local-1", "carp-2", "n.pdf");
    local.local = true;
    Pendiente nuevo;
    nuevo.id = "local-1";
    nuevo.padre = "carp-2";
    nuevo.nombre = "n.pdf";
    r->crearLocal(local, nuevo);

    const auto marca = r->empezarConsulta();
    c.mientras(*r);
    r->aplicarListado("carp-2", c.listado, marca);
    r->terminarConsulta(marca);

    std::vector<std::string> ids;
    for (const auto& h : r->hijos("carp-2")) {
      if (!h.local) ids.push_back(h.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.enCarp2);
    // Once no listing is under way, a listing applies whole again.
    r->aplicarListado("carp-2", {}, r->empezarConsulta());
    for (const auto& h : r->hijos("carp-2")) EXPECT_TRUE(h.local) << h.id;
  }

  auto r = Replica::abrir(archivo);
  // A fetch that brings the item as it was before a move does not move it back.
  auto marca = r->empezarConsulta();
  r->aplicarCambios({item("doc-3", "carp-1", "y.pdf", false, "2")}, {});
  r->aplicarCambios({item("doc-3", "carp-2", "y.pdf", false, "1")}, {}, marca);
  r->terminarConsulta(marca);
  EXPECT_EQ(r->item("doc-3")->padre, "carp-1");
  EXPECT_EQ(r->item("doc-3")->version.contentVersion, "2");

  // The service's answer to an upload, older than what a change pass brought
  // while it went, leaves that; the local item goes all the same.
  marca = r->empezarConsulta();
  r->aplicarCambios({item("doc-7", "carp-2", "n.pdf", false, "3")}, {});
  r->reemplazarLocal("local-1", item("doc-7", "carp-2", "n.pdf", false, "2"), marca);
  r->terminarConsulta(marca);
  EXPECT_EQ(r->item("doc-7")->version.contentVersion, "3");
  EXPECT_FALSE(r->item("local-1"));
  // The bytes sent go to the cache, but the newer version keeps its size.
  r->marcarEnDisco("doc-7", "2", 99);
  EXPECT_EQ(r->item("doc-7")->enDisco, "2");
  EXPECT_EQ(r->item("doc-7")->tamano, 10);
  r->marcarEnDisco("doc-7", "3", 99);
  EXPECT_EQ(r->item("doc-7")->tamano, 99);

  // A folder deleted while it was being listed does not come back.
  marca = r->empezarConsulta();
  r->aplicarCambios({}, {"carp-1"});
  r->aplicarListado("carp-1", {item("doc-1", "carp-1", "x.pdf")}, marca);
  r->terminarConsulta(marca);
  EXPECT_FALSE(r->item("carp-1"));
  EXPECT_FALSE(r->item("doc-1"));
}


// How an attempt ends, in one transaction per case: what the row becomes,
// which files no row names any more, and what the drive shows. The bytes a
// writer wrote while the change was being sent (`siguiente`) always go on.
TEST_F(ReplicaPruebas, UnIntentoConcluidoDejaLaFilaQueSigue) {
  using Como = Conclusion::Como;
  struct Caso {
    std::string que;
    bool creacion;  // a new local file, or an edit of "doc-1"
    Como como;
    bool conSiguiente;
    bool reemplazado;  // saved over meanwhile: the row names another file
    // What follows.
    bool quedaFila;
    std::string filaPreparado;
    std::vector<std::string> sueltos;
    bool quedaLocal;
  };
  const std::vector<Caso> casos = {
      {"edición subida", false, Como::tomado, false, false, false, "", {}, false},
      {"edición subida con otra detrás", false, Como::tomado, true, false, true, "sig", {}, false},
      {"edición sin cambios con otra detrás", false, Como::sinCambio, true, false, true, "sig", {},
       false},
      {"edición sin cambios", false, Como::sinCambio, false, false, false, "", {}, false},
      {"edición rechazada: se guarda lo último", false, Como::descartado, true, false, false, "",
       {"sig"}, false},
      {"edición sin copia: sigue lo escrito después", false, Como::perdido, true, false, true,
       "sig", {}, false},
      {"edición sin copia", false, Como::perdido, false, false, false, "", {}, false},
      {"edición reemplazada mientras subía", false, Como::tomado, false, true, true, "otra", {},
       false},
      {"creación subida con otra detrás", true, Como::tomado, true, false, true, "sig", {}, false},
      {"creación rechazada", true, Como::descartado, false, false, false, "", {"prep"}, false},
      {"creación sin copia", true, Como::perdido, false, false, false, "", {}, false},
      {"creación rechazada pero reemplazada", true, Como::descartado, false, true, true, "otra", {},
       true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.que);
    std::filesystem::remove(archivo);
    auto r = Replica::abrir(archivo);
    r->aplicarListado(kRaiz, {item("doc-1", kRaiz, "a.pdf")});
    Pendiente p;
    p.id = c.creacion ? "local-1" : "doc-1";
    p.clase = c.creacion ? Pendiente::Clase::nuevo : Pendiente::Clase::contenido;
    p.preparado = "prep";
    p.padre = kRaiz;
    p.nombre = c.creacion ? "nuevo.pdf" : "a.pdf";
    p.base = {"1", "m1"};
    p.intentado = true;
    if (c.conSiguiente) p.siguiente = "sig";
    if (c.creacion) {
      r->crearLocal(item("local-1", kRaiz, "nuevo.pdf"), p);
    } else {
      r->guardarPendiente(p);
    }
    const auto ino = r->inodo(p.id);
    if (c.reemplazado) {
      p.preparado = "otra";
      r->guardarPendiente(p);
    }
    Conclusion fin;
    fin.como = c.como;
    fin.id = p.id;
    fin.preparado = "prep";
    if (c.como == Como::tomado) fin.item = item(c.creacion ? "doc-9" : "doc-1", kRaiz,
                                                c.creacion ? "nuevo.pdf" : "a.pdf", false, "2");
    const auto hecho = r->concluir(fin);

    EXPECT_EQ(hecho.vigente, !c.reemplazado);
    EXPECT_EQ(hecho.sueltos, c.sueltos);
    const std::string sigue = c.creacion && c.como == Como::tomado ? "doc-9" : p.id;
    const auto fila = r->pendiente(sigue);
    ASSERT_EQ(fila.has_value(), c.quedaFila);
    if (fila) {
      EXPECT_EQ(fila->preparado, c.filaPreparado);
      EXPECT_FALSE(fila->siguiente);
      // An edit that follows an upload starts from the version just made.
      if (c.como == Como::tomado && !c.reemplazado) {
        EXPECT_FALSE(fila->intentado);
        EXPECT_EQ(fila->base.contentVersion, "2");
        EXPECT_EQ(fila->clase, Pendiente::Clase::contenido);
      }
    }
    EXPECT_EQ(r->item("local-1").has_value(), c.quedaLocal);
    if (c.creacion && c.como == Como::tomado) {
      // The document keeps the inode the kernel knows the file by.
      EXPECT_EQ(r->inodo("doc-9"), ino);
      EXPECT_EQ(r->item("doc-9")->version.contentVersion, "2");
    }
    if (!c.creacion && c.como == Como::tomado && !c.reemplazado) {
      EXPECT_EQ(r->item("doc-1")->version.contentVersion, "2");
    }
  }
}

// The time the user gave a document is kept for the contents it was given
// to: a new content version hides it, a rename the drive made carries it,
// and a replica written before times were kept learns to keep them.
TEST_F(ReplicaPruebas, LaFechaDelUsuarioValeParaLaVersionALaQueSeDio) {
  // The items table as replicas made before had it.
  std::filesystem::create_directories(archivo.parent_path());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(archivo.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE items(id TEXT PRIMARY KEY, padre TEXT NOT NULL, nombre TEXT "
                           "NOT NULL, visible TEXT NOT NULL DEFAULT '', carpeta INTEGER NOT NULL, "
                           "tipo TEXT NOT NULL, tamano INTEGER, modificado INTEGER, "
                           "version_contenido BLOB NOT NULL, version_metadatos BLOB NOT NULL, "
                           "capacidades INTEGER NOT NULL, listado INTEGER NOT NULL DEFAULT 0, "
                           "en_disco BLOB, visto INTEGER NOT NULL DEFAULT 0, local INTEGER NOT NULL "
                           "DEFAULT 0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto r = Replica::abrir(archivo);
  r->aplicarListado(kRaiz, {item("doc-1", kRaiz, "a.pdf", false, "1")});
  EXPECT_FALSE(r->item("doc-1")->fechaUsuario);

  r->fijarFecha("doc-1", timespec{981173106, 789}, "1");
  EXPECT_EQ(r->item("doc-1")->fechaUsuario, 981173106000000789);
  EXPECT_EQ(fechaMostrada(*r->item("doc-1")), 981173106000000789);
  // Beyond what nanoseconds since 1970 can say: the furthest they can.
  r->fijarFecha("doc-1", timespec{std::numeric_limits<time_t>::max(), 0}, "1");
  EXPECT_GT(*r->item("doc-1")->fechaUsuario, 9'200'000'000'000'000'000);
  r->fijarFecha("doc-1", timespec{981173106, 789}, "1");

  // Renamed by the drive: version 2 has the same contents.
  r->aplicarCambios({item("doc-1", kRaiz, "b.pdf", false, "2")}, {});
  EXPECT_FALSE(r->item("doc-1")->fechaUsuario);
  r->seguirFecha("doc-1", "1", "2");
  EXPECT_EQ(r->item("doc-1")->fechaUsuario, 981173106000000789);
  r.reset();
  r = Replica::abrir(archivo);
  EXPECT_EQ(r->item("doc-1")->fechaUsuario, 981173106000000789);

  // New contents from the service: their own time again.
  r->aplicarCambios({item("doc-1", kRaiz, "b.pdf", false, "3")}, {});
  EXPECT_FALSE(r->item("doc-1")->fechaUsuario);
  r->seguirFecha("doc-1", "1", "3");  // not the version the time was given to
  EXPECT_FALSE(r->item("doc-1")->fechaUsuario);
}

// A document an editor moved aside: hidden under its name (which stays its
// own), its inode with the local file, and kept so across a change pass and
// a reopening, until the local file goes.
TEST_F(ReplicaPruebas, UnDocumentoApartadoSeOcultaHastaQueSuCopiaSeVa) {
  std::uint64_t inodo = 0;
  {
    auto r = Replica::abrir(archivo);
    r->aplicarListado(kRaiz, {item("doc-1", kRaiz, "a.txt")});
    inodo = r->inodo("doc-1");
    auto local = item("local-1", kRaiz, "a.txt~");
    Pendiente pend;
    pend.id = "local-1";
    pend.clase = Pendiente::Clase::temporal;
    pend.padre = kRaiz;
    pend.nombre = "a.txt~";
    r->apartar("doc-1", local, pend);
    // A change pass that still lists the document leaves it aside.
    r->aplicarListado(kRaiz,
                      {item("doc-1", kRaiz, "a.txt", false, "2"), item("doc-2", kRaiz, "a.txt")});
  }
  auto r = Replica::abrir(archivo);
  EXPECT_THAT(visibles(*r, kRaiz), ElementsAre("a (2).txt", "a.txt~"));
  EXPECT_FALSE(r->hijo(kRaiz, "a.txt"));
  EXPECT_EQ(r->apartadoEn(kRaiz, "a.txt")->id, "doc-1");
  EXPECT_EQ(r->apartadoComo("local-1")->version.contentVersion, "2");
  EXPECT_EQ(r->idDeInodo(inodo), "local-1");
  EXPECT_NE(r->inodo("doc-1"), inodo);

  const auto inv = r->borrarLocal("local-1");
  EXPECT_EQ(r->hijo(kRaiz, "a.txt")->id, "doc-1");
  EXPECT_FALSE(r->apartadoEn(kRaiz, "a.txt"));
  EXPECT_THAT(inv.entradas, ::testing::Contains(Pair(kRaiz, "a.txt")));
}

// The service moves or renames a document while it is aside: it shows where
// it is now (hidden for good otherwise, behind an editor's backup that may
// never go), the editor's copy stays a local file, and the old name is free.
TEST_F(ReplicaPruebas, UnDocumentoApartadoQueElServicioMueveSeMuestraDondeEsta) {
  struct Caso {
    const char* nombre;
    ItemReplica despues;
  };
  const std::vector<Caso> casos = {
      {"movido", item("doc-1", "carpeta-1", "a.txt", false, "2")},
      {"renombrado", item("doc-1", kRaiz, "b.txt", false, "2")},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto r = Replica::abrir(entorno.raiz() / c.nombre / "quorvia.sqlite");
    r->aplicarListado(kRaiz, {item("doc-1", kRaiz, "a.txt"), item("carpeta-1", kRaiz, "C", true)});
    Pendiente pend;
    pend.id = "local-1";
    pend.clase = Pendiente::Clase::temporal;
    pend.padre = kRaiz;
    pend.nombre = "a.txt~";
    r->apartar("doc-1", item("local-1", kRaiz, "a.txt~"), pend);

    const auto inv = r->aplicarCambios({c.despues}, {});
    const auto documento = r->hijo(c.despues.padre, c.despues.nombre);
    ASSERT_TRUE(documento);
    EXPECT_EQ(documento->id, "doc-1");
    EXPECT_FALSE(r->apartadoComo("local-1"));
    EXPECT_FALSE(r->apartadoEn(kRaiz, "a.txt"));
    const auto copia = r->hijo(kRaiz, "a.txt~");
    ASSERT_TRUE(copia);
    EXPECT_EQ(copia->id, "local-1");
    EXPECT_THAT(inv.items, ::testing::Contains(c.despues.padre));
  }
}

}  // namespace
}  // namespace quorvia::anfitrion
