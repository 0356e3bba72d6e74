/*
 * Implements the checks shared by item creation and modification. A parent identifier is mapped to
 * a place on the service, a user-given name is checked byte by byte as UTF-8, and a failure is
 * turned into the error handed back to the system.
 */
#include "Extension/CambiosItems.h"

#include "Extension/ErroresProveedor.h"
#include "Extension/ErroresSistema.h"
#include "Extension/Identificadores.h"
#include "plataforma/utf8.h"

namespace quorvia {

// The checks run in order: "mis-documentos" leaves both fields empty, a documents section gives
// only its radicado, and a server folder gives both. For example, the documents section of
// radicado 7 yields {7, none}.
std::optional<DestinoCreacion> destino(std::string_view para) {
  if (para == kIdMisDocumentos) return DestinoCreacion{};
  if (const auto seccion = IdContenedor::seccion(para)) {
    if (seccion->seccion != Seccion::documentos) return std::nullopt;
    return DestinoCreacion{seccion->radicado, std::nullopt};
  }
  if (const auto carpeta = IdContenedor::carpeta(para)) {
    return DestinoCreacion{carpeta->radicado, carpeta->id};
  }
  return std::nullopt;
}

std::optional<std::string> motivoNombreInvalido(std::string_view nombre) {
  if (nombre.empty()) return "el nombre está vacío";
  if (nombre == "." || nombre == "..") return "el nombre no puede ser «.» ni «..»";
  if (nombre.size() > kLargoMaximoNombre) {
    return "el nombre supera los " + std::to_string(kLargoMaximoNombre) + " bytes";
  }
  // The loop steps by each decoded code point's length. A length of zero marks undecodable bytes
  // and ends the check. The byte limit is applied before decoding, so a 255-byte name can pass and
  // a 256-byte name cannot.
  for (std::size_t i = 0; i < nombre.size();) {
    const auto punto = plataforma::leerPuntoUtf8(nombre, i);
    if (punto.largo == 0) return "el nombre no es texto UTF-8 válido";
    if (punto.valor == U'/') return "el nombre contiene «/»";
    if (punto.valor < 0x20 || (punto.valor >= 0x7F && punto.valor <= 0x9F)) {
      return "el nombre contiene caracteres de control";
    }
    i += punto.largo;
  }
  return std::nullopt;
}

void exigirNombreValido(std::string_view nombre) {
  if (const auto motivo = motivoNombreInvalido(nombre)) {
    throw errorNoAdmitido("QUORVIA no admite este nombre: " + *motivo);
  }
}

plataforma::ErrorPlataforma errorDeCambio(std::exception_ptr error,
                                          const plataforma::DominioArchivos& dominio) {
  // The error is rethrown only to inspect its type. An ErrorPlataforma with any other domain or
  // code, and any other exception, falls through the empty handlers to the translation below.
  try {
    std::rethrow_exception(error);
  } catch (const plataforma::ErrorPlataforma& e) {
    if (e.dominio() == plataforma::kDominioCocoa &&
        e.codigo() == plataforma::codigo_cocoa::noSoportado) {
      return e;
    }
  } catch (...) {
  }
  return ErroresSistema::traducir(error, dominio);
}

}  // namespace quorvia
