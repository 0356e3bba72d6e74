// Fuzz target: any bytes as an answer of the service. Decoding either gives a
// record or fails with a decoding error; a record written back reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Compartido/ApiCliente.h"
#include "Compartido/Modelos.h"

namespace {

using namespace quorvia;

template <typename T>
void ida(std::string_view texto) {
  try {
    const T registro = json::decodificar<T>(texto);
    if constexpr (requires { registro == registro; }) {
      if (!(json::decodificar<T>(json::codificar(registro)) == registro)) __builtin_trap();
    } else {
      json::decodificar<T>(json::codificar(registro));
    }
  } catch (const json::ErrorDecodificacion&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* datos, std::size_t tamano) {
  const std::string_view texto(reinterpret_cast<const char*>(datos), tamano);
  ida<DocumentoSync>(texto);
  ida<CarpetaSync>(texto);
  ida<ExpedienteListado>(texto);
  ida<HuellasExpedientesSync>(texto);
  ida<RespuestaArbol>(texto);
  ida<RespuestaListado>(texto);
  ida<RespuestaDocumentos>(texto);
  ida<RespuestaCompartidas>(texto);
  ida<RespuestaCompartida>(texto);
  ida<RespuestaCambios>(texto);
  ida<RespuestaEspera>(texto);
  ida<SubidaIniciada>(texto);
  const ApiError rechazo = rechazoDesdeCuerpo(422, texto);
  if (rechazo.caso() != ApiError::Caso::rechazo || rechazo.status() != 422) __builtin_trap();
  return 0;
}
