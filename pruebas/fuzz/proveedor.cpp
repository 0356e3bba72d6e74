// libFuzzer target for the provider's item lookup and container listing:
// any bytes as an identifier (and as a page), against a fake service that
// records every request and answers with small valid records. Whatever the
// bytes, nothing crashes; a lookup either gives an item whose identifier
// resolves again to the same identifier, or fails with a platform error or
// an ApiError; and no request ever leaves the service's host or goes to a
// path outside the few the lookups and listings use.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include <unistd.h>

#include "Compartido/ApiCliente.h"
#include "Compartido/ApiError.h"
#include "Compartido/Ritmo429.h"
#include "Extension/ArbolLocal.h"
#include "Extension/Enumeradores.h"
#include "Extension/EstadoRaiz.h"
#include "Extension/MemoriaCarpetas.h"
#include "Extension/ProveedorArchivos.h"
#include "plataforma/error_plataforma.h"
#include "plataforma/http.h"
#include "plataforma/preferencias.h"
#include "plataforma/proveedor.h"
#include "plataforma/tareas.h"
#include "plataforma/url.h"

namespace {

using namespace quorvia;
namespace fs = std::filesystem;

[[noreturn]] void falla(const char* que, std::string_view texto) {
  std::fprintf(stderr, "falla: %s con [%.*s]\n", que, static_cast<int>(texto.size()), texto.data());
  std::abort();
}

constexpr const char* kBase = "https://acme.servicio.test";
const char* const kDocumento =
    R"({"id":%,"nombre":"n.pdf","updatedAt":"2024-01-02T03:04:05.000Z","eliminado":false,)"
    R"("radicado":7,"carpeta":"A"})";

std::string documento(std::string_view id) {
  std::string d = kDocumento;
  d.replace(d.find('%'), 1, id);
  return d;
}

// The service as the lookups and listings see it, recording nothing but
// checking every request as it comes.
class ServicioFalso : public plataforma::TransporteHttp {
 public:
  plataforma::ResultadoHttp<std::string> datos(const plataforma::SolicitudHttp& s) override {
    const auto url = plataforma::Url::analizar(s.url);
    if (!url || url->anfitrion() != "acme.servicio.test" || url->esquema() != "https") {
      falla("solicitud fuera del servicio", s.url);
    }
    const std::string ruta = url->ruta();
    static const std::regex permitidas(
        "/api/drive/sync/(listado|compartidas|arbol|arbol/mis-documentos|arbol/-?[0-9]+|"
        "doc/-?[0-9]+|compartidas/-?[0-9]+)");
    if (s.metodo != "GET" || !std::regex_match(ruta, permitidas)) falla("ruta inesperada", s.url);
    // Only a first page says more follow, so the client's paging loops end.
    const bool primera = s.url.find("offset=") == std::string::npos;
    return {responder(ruta, primera), plataforma::RespuestaHttp{estado(ruta), {}}};
  }
  plataforma::ResultadoHttp<fs::path> descargar(const plataforma::SolicitudHttp& s,
                                                const fs::path&) override {
    falla("descarga en una búsqueda", s.url);
  }
  plataforma::ResultadoHttp<std::string> subir(const plataforma::SolicitudHttp& s,
                                               const fs::path&) override {
    falla("subida en una búsqueda", s.url);
  }

 private:
  static long estado(const std::string& ruta) {
    // No full listing, and odd numbers are unknown to the service.
    if (ruta == "/api/drive/sync/listado") return 404;
    const char ultimo = ruta.empty() ? 'x' : ruta.back();
    if (ultimo >= '0' && ultimo <= '9' && (ultimo - '0') % 2 == 1) return 404;
    return 200;
  }
  static std::string responder(const std::string& ruta, bool primera) {
    const std::string hayMas = primera ? "true" : "false";
    constexpr std::string_view kDoc = "/api/drive/sync/doc/";
    if (ruta.starts_with(kDoc)) {
      return R"({"success":true,"documento":)" + documento(ruta.substr(kDoc.size())) + "}";
    }
    if (ruta == "/api/drive/sync/compartidas") {
      return R"({"success":true,"compartidas":[{"id":2,"nombre":"C"},{"id":4,"nombre":"D"}]})";
    }
    if (ruta.starts_with("/api/drive/sync/compartidas/")) {
      return R"({"success":true,"compartida":{"id":2,"nombre":"C"},"hayMas":)" + hayMas +
             R"(,"carpetas":[{"nombre":"S","ruta":"S"},{"nombre":"..","ruta":"../x"}],)"
             R"("documentos":[)" +
             documento("2") + "," + documento("4") + "]}";
    }
    if (ruta == "/api/drive/sync/arbol") {
      return R"({"success":true,"total":9,"hayMas":)" + hayMas +
             R"(,"expedientes":[)"
             R"({"radicado":2,"nombre":"E","sistema":"orvel"},{"radicado":150000,"nombre":"/"}]})";
    }
    // One expedient's content, or the user's own documents.
    return R"({"success":true,"nombre":"E","sistema":"orvel",)"
           R"("secciones":["documentos","actuaciones","x"],)"
           R"("carpetas":[{"id":2,"nombre":"A","ruta":"A"},{"id":4,"nombre":"..","ruta":"A/..","parentId":2}],)"
           R"("documentos":[)" +
           documento("2") + "," + documento("6") + "]}";
  }
};

struct Mundo {
  ServicioFalso servicio;
  Compuerta429 compuerta{plataforma::Reloj::sistema(), [] { return 0.0; }};
  plataforma::Tareas tareas;
  // Its delayed saves wait a second: apart, so waiting for `tareas` never waits for them.
  plataforma::Tareas tareasMemoria;
  std::shared_ptr<MemoriaCarpetas> memoria;
  EstadoRaiz estado;

  Mundo() {
    const fs::path dir = fs::temp_directory_path() / ("quorvia-fuzz-" + std::to_string(getpid()));
    fs::create_directories(dir);
    memoria = MemoriaCarpetas::crear(plataforma::Preferencias(dir / "memoria.json"), tareasMemoria,
                                     plataforma::Reloj::sistema());
  }
};

Mundo& mundo() {
  static auto* m = new Mundo;  // lives as long as the fuzzing process
  return *m;
}

bool esperado(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const plataforma::ErrorPlataforma&) {
    return true;
  } catch (const ApiError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t largo) {
  const std::string texto(reinterpret_cast<const char*>(datos), largo);
  Mundo& m = mundo();
  // A fresh tree per input, so what one input taught it never hides another's path.
  ArbolLocal arbol(
      std::nullopt, [] { return std::string("acme|ana"); }, plataforma::Reloj::sistema(), m.estado);
  auto entorno = std::make_shared<EntornoProveedor>();
  entorno->cliente = [&m] {
    return ApiCliente(*plataforma::Url::analizar(kBase), "Basic eA==", m.compuerta, m.servicio);
  };
  entorno->arbol = &arbol;
  entorno->estado = &m.estado;
  entorno->memoria = m.memoria.get();
  entorno->tareas = &m.tareas;
  entorno->senalarEnumerador = [](const plataforma::DominioArchivos&, std::string_view) {};
  entorno->temporal = [] { return fs::temp_directory_path(); };
  const auto proveedor = ProveedorArchivos::init({"quorvia", "Quorvia Drive", true}, entorno);
  m.tareas.esperarTodas();

  // The same bytes alone and behind each prefix the lookup knows.
  for (const char* prefijo : {"", "exp-", "doc-", "comp-", "compc-2-", "compdoc-2-", "compcdoc-2-",
                              "sec-", "carp-", "carp-0-", "sistema-"}) {
    const std::string id = prefijo + texto;
    try {
      const auto item = proveedor->resolver(id);
      const auto otra = proveedor->resolver(item->itemIdentifier());
      if (otra->itemIdentifier() != item->itemIdentifier())
        falla("identificador que no vuelve", id);
      (void)item->parentItemIdentifier();
      (void)item->filename();
    } catch (...) {
      if (!esperado(std::current_exception())) falla("fallo inesperado", id);
    }
    try {
      const EnumeradorContenedor enumerador(id, proveedor->dominio, entorno);
      const auto pagina = enumerador.listar(texto);
      for (const auto& item : pagina.items) {
        if (item->itemIdentifier().empty()) falla("elemento sin identificador", id);
      }
      if (pagina.siguiente && EnumeradorContenedor::desplazamiento(*pagina.siguiente) < 0) {
        falla("página negativa", id);
      }
    } catch (...) {
      if (!esperado(std::current_exception())) falla("fallo inesperado al listar", id);
    }
  }
  return 0;
}
