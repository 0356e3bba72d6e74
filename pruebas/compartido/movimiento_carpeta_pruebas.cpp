/*
 * These tests check the JSON body and identifier built for moving a folder, and which folders are
 * kept when some hold pending items. cuerpo writes carpetaId always (null when absent). It adds
 * expedienteRadicado when a radicado is given and carpetaDestino "usuario" otherwise, and adds the
 * name only when it is non-empty after trimming. conservar takes folders as (id, parent,
 * identifier) and a predicate over identifiers, and returns the ids of pending folders plus their
 * ancestors found in the list.
 */
#include "Compartido/MovimientoCarpeta.h"

#include <gtest/gtest.h>

namespace quorvia {
namespace {

using MovimientoCarpeta::Carpeta;

TEST(MovimientoCarpeta, CuerposByteAByte) {
  struct Caso {
    std::optional<std::int64_t> radicado;
    std::optional<std::int64_t> carpetaId;
    std::optional<std::string> nombre;
    std::string cuerpo;
  };
  const Caso casos[] = {
      {120, std::nullopt, std::nullopt, R"({"carpetaId":null,"expedienteRadicado":120})"},
      {120, 7, std::nullopt, R"({"carpetaId":7,"expedienteRadicado":120})"},
      {std::nullopt, std::nullopt, std::nullopt,
       R"({"carpetaDestino":"usuario","carpetaId":null})"},
      {std::nullopt, 7, "Nueva", R"({"carpetaDestino":"usuario","carpetaId":7,"nombre":"Nueva"})"},
      {120, 7, "Nueva", R"({"carpetaId":7,"expedienteRadicado":120,"nombre":"Nueva"})"},
      {120, 7, "   ", R"({"carpetaId":7,"expedienteRadicado":120})"},
      {120, 7, "", R"({"carpetaId":7,"expedienteRadicado":120})"},
      {120, 7, "Acta\n", R"({"carpetaId":7,"expedienteRadicado":120,"nombre":"Acta"})"},
      {120, 7, "\t\u00a0 Año 2024 \r\n\u2028",
       R"({"carpetaId":7,"expedienteRadicado":120,"nombre":"Año 2024"})"},
      {120, 7, " a \n b ", R"({"carpetaId":7,"expedienteRadicado":120,"nombre":"a \n b"})"},
      {120, 7, "dijo \"sí\"\x1f",
       R"({"carpetaId":7,"expedienteRadicado":120,"nombre":"dijo \"sí\"\u001f"})"},
      {120, 7, "mal \xff", "{}"},  // not UTF-8: the body cannot be written
  };
  for (const auto& c : casos) {
    // The view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> nombre =
        c.nombre ? std::optional<std::string_view>(*c.nombre) : std::nullopt;
    EXPECT_EQ(MovimientoCarpeta::cuerpo(c.radicado, c.carpetaId, nombre), c.cuerpo)
        << c.nombre.value_or("(sin nombre)");
  }
}

// An absent radicado is written as 0. The folder id comes last.
TEST(MovimientoCarpeta, Identificador) {
  EXPECT_EQ(MovimientoCarpeta::identificador(15, std::nullopt), "carp-0-15");
  EXPECT_EQ(MovimientoCarpeta::identificador(15, 120), "carp-120-15");
}

TEST(MovimientoCarpeta, Conservar) {
  // Folder identifiers are "v{id}"; `pendientes` says which have pending items.
  const auto conservar = [](const std::vector<Carpeta>& carpetas,
                            std::set<std::string> pendientes) {
    // The predicate is asked with each folder's identifier text, not its numeric id.
    return MovimientoCarpeta::conservar(
        carpetas, [&](const std::string& viejo) { return pendientes.count(viejo) > 0; });
  };
  const std::vector<Carpeta> cadena = {{1, std::nullopt, "v1"}, {2, 1, "v2"}, {3, 2, "v3"}};
  struct Caso {
    const char* que;
    std::vector<Carpeta> carpetas;
    std::set<std::string> pendientes;
    std::set<std::int64_t> esperado;
  };
  // Only ancestors are added, never descendants. Climbing stops at a parent missing from the list,
  // uses the first entry when an id repeats, and ends on cycles and self-parents.
  const Caso casos[] = {
      {"the leaf keeps its ancestors", cadena, {"v3"}, {1, 2, 3}},
      {"the top keeps only itself", cadena, {"v1"}, {1}},
      {"the middle", cadena, {"v2"}, {1, 2}},
      {"nothing pending", cadena, {}, {}},
      {"a parent outside the list", {{3, 7, "v3"}, {1, std::nullopt, "v1"}}, {"v3"}, {3}},
      {"shared ancestors",
       {{1, std::nullopt, "v1"}, {2, 1, "v2"}, {4, 1, "v4"}, {5, 4, "v5"}},
       {"v2", "v5"},
       {1, 2, 4, 5}},
      {"a repeated id: the first entry's parent wins",
       {{1, std::nullopt, "v1"}, {2, std::nullopt, "v2"}, {3, 1, "v3"}, {3, 2, "v3b"}},
       {"v3b"},
       {1, 3}},
      {"a cycle of parents ends", {{1, 2, "v1"}, {2, 1, "v2"}}, {"v1"}, {1, 2}},
      {"its own parent", {{1, 1, "v1"}}, {"v1"}, {1}},
  };
  for (const auto& c : casos) EXPECT_EQ(conservar(c.carpetas, c.pendientes), c.esperado) << c.que;

  // With no folders the result is empty and the predicate is never called.
  bool preguntado = false;
  EXPECT_EQ(MovimientoCarpeta::conservar({},
                                         [&](const std::string&) {
                                           preguntado = true;
                                           return true;
                                         }),
            std::set<std::int64_t>{});
  EXPECT_FALSE(preguntado);
}

}  // namespace
}  // namespace quorvia
