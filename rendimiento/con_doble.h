// What the benchmarks that mount the drive share: a private home whose
// cache, plug-in and trusted CA are the build's and the service double's, and
// the App Group keys and stored session of the double's user; and the large
// tree they list.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "Compartido/Sesion.h"
#include "anfitrion/anfitrion_hijo.h"
#include "apoyo/entorno_temporal.h"
#include "firma.h"
#include "plataforma/preferencias.h"
#include "servicio_doble.h"

namespace quorvia::rendimiento {

// The App Group keys and the stored password of the double's user, in the
// home the environment names. False when the session could not be stored.
inline bool guardarSesionDelDoble(pruebas::ServicioDoble& doble) {
  auto grupo = plataforma::Preferencias::grupo();
  grupo.poner("subdominio", "acme");
  grupo.poner("correo", "ana@acme.test");
  grupo.poner("dominioBase", doble.dominioBase());
  return Sesion::guardarClave("secreto") == 0;
}

// False when the session could not be stored.
inline bool conectarConElDoble(pruebas::EntornoTemporal& entorno, pruebas::ServicioDoble& doble) {
  entorno.poner("XDG_CACHE_HOME", (entorno.raiz() / "cache").string());
  entorno.poner(
      "QUORVIA_EXTENSION",
      (pruebas::directorioConstruccion() / "lib" / "quorvia" / "OrvelDriveExtension.so").string());
  entorno.poner("QUORVIA_CA_ADICIONAL", doble.archivoCA().string());
  return guardarSesionDelDoble(doble);
}

// About 10,000 items: 20 expedients, each with 10 folders of 47 documents.
// Returns how many items the drive shows for them.
inline int sembrarArbolGrande(pruebas::Firma& f) {
  int items = 0;
  for (int e = 1; e <= 20; ++e) {
    f.agregarExpediente(1000 + e, "Expediente " + std::to_string(e), "orvel");
    items += 4;  // the expedient and its three sections
    for (int c = 1; c <= 10; ++c) {
      const auto carpeta = f.agregarCarpeta("Carpeta " + std::to_string(c), 1000 + e);
      ++items;
      for (int d = 1; d <= 47; ++d) {
        pruebas::NuevoDocumento n;
        n.nombre = "documento " + std::to_string(d) + ".pdf";
        n.contenido = "contenido " + std::to_string(d);
        n.radicado = 1000 + e;
        n.carpetaId = carpeta;
        f.agregarDocumento(std::move(n));
        ++items;
      }
    }
  }
  return items;
}

// The live document named `nombre` once it holds `bytes` bytes.
inline std::optional<pruebas::Id> documentoCompleto(pruebas::Firma& f, const std::string& nombre,
                                             std::size_t bytes) {
  return f.leer([&](const pruebas::DatosFirma& d) -> std::optional<pruebas::Id> {
    for (const auto& [id, doc] : d.documentos) {
      if (doc.nombre == nombre && !doc.eliminado && doc.contenido.size() == bytes) return id;
    }
    return std::nullopt;
  });
}

// Whether the document's bytes are the file's.
inline bool mismosBytes(pruebas::Firma& f, pruebas::Id id, const std::filesystem::path& archivo) {
  std::ifstream entrada(archivo, std::ios::binary);
  std::string trozo(1 << 20, '\0');
  return f.leer([&](const pruebas::DatosFirma& d) {
    const std::string& c = d.documentos.at(id).contenido;
    std::size_t hecho = 0;
    while (entrada.read(trozo.data(), static_cast<std::streamsize>(trozo.size())) ||
           entrada.gcount() > 0) {
      const auto n = static_cast<std::size_t>(entrada.gcount());
      if (hecho + n > c.size() || std::memcmp(c.data() + hecho, trozo.data(), n) != 0) return false;
      hecho += n;
    }
    return hecho == c.size();
  });
}

}  // namespace quorvia::rendimiento
