// libFuzzer target for the identifier parsers. Whatever the bytes, no parser
// crashes; every identifier a parser accepts yields values that rebuild an
// identifier reading back as the same values; no text is read by two
// parsers; a decoded path encodes back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Extension/Identificadores.h"
#include "Extension/ItemArchivo.h"

namespace {

using namespace quorvia;

[[noreturn]] void falla(const char* que, std::string_view texto) {
  std::fprintf(stderr, "falla: %s con [%.*s]\n", que, static_cast<int>(texto.size()), texto.data());
  std::abort();
}

void comprobar(bool condicion, const char* que, std::string_view texto) {
  if (!condicion) falla(que, texto);
}

void probar(std::string_view id) {
  int lecturas = 0;

  if (const auto c = IdContenedor::compartida(id)) {
    ++lecturas;
    const auto otra = RutaCompartida::contenedor(*c, "");
    comprobar(IdContenedor::compartida(otra) == c, "compartida", id);
  }
  if (const auto s = IdContenedor::subcarpetaCompartida(id)) {
    ++lecturas;
    const ItemArchivo item(ItemArchivo::Clase::subcarpetaCompartida(s->ruta, s->compartidaId));
    comprobar(IdContenedor::subcarpetaCompartida(item.itemIdentifier()) == s, "subcarpeta", id);
    // Its parent is the share or the subfolder of the parent path.
    const std::string padre = RutaCompartida::padre(s->ruta);
    const auto idPadre = item.parentItemIdentifier();
    if (padre.empty()) {
      comprobar(IdContenedor::compartida(idPadre) == s->compartidaId, "padre compartida", id);
    } else {
      comprobar(IdContenedor::subcarpetaCompartida(idPadre) ==
                    IdContenedor::IdSubcarpeta{s->compartidaId, padre},
                "padre subcarpeta", id);
    }
    (void)item.filename();
  }
  if (const auto s = IdContenedor::seccion(id)) {
    ++lecturas;
    comprobar(IdContenedor::seccion(IdContenedor::deSeccion(s->radicado, s->seccion)) == s,
              "seccion", id);
  }
  if (const auto c = IdContenedor::carpeta(id)) {
    ++lecturas;
    comprobar(IdContenedor::carpeta(IdContenedor::deCarpeta(c->radicado, c->id)) == c, "carpeta",
              id);
  }
  if (const auto d = IdContenedor::docCompartido(id)) {
    ++lecturas;
    const auto otra = IdContenedor::deDocCompartido(d->compartidaId, d->docId, d->ruta);
    comprobar(IdContenedor::docCompartido(otra) == d, "documento compartido", id);
  }
  comprobar(lecturas <= 1, "leido por dos analizadores", id);

  if (const auto ruta = RutaCompartida::decodificar(id)) {
    comprobar(RutaCompartida::decodificar(RutaCompartida::codificar(*ruta)) == ruta, "ruta", id);
    (void)RutaCompartida::nombre(*ruta);
    (void)RutaCompartida::padre(*ruta);
  }
  if (const auto n = IdContenedor::entero(id)) {
    comprobar(IdContenedor::entero(std::to_string(*n)) == n, "entero", id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), largo);
  probar(texto);
  // The same bytes behind each prefix reach the parsers' inner paths at once.
  for (const char* prefijo : {"comp-", "compc-", "compdoc-", "compcdoc-", "sec-", "carp-"}) {
    probar(std::string(prefijo) + std::string(texto));
  }
  return 0;
}
