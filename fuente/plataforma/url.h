// URLs built and read with curl's URL API: path segments appended with
// escaping, query items encoded, and nothing assembled by hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvia::plataforma {

using ElementosConsulta = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  // None when the text is not an absolute URL with a scheme and a host; the
  // text is kept as given.
  static std::optional<Url> analizar(std::string_view texto);

  // Appends a relative path ("api/drive/sync/doc/12"): one "/" separates it
  // from the current path and characters not valid in a path are escaped.
  Url conRuta(std::string_view relativa) const;
  // Appends one path segment holding any text: every byte outside the
  // unreserved set is escaped, "/" included, and a segment that is "." or ".."
  // is written as %2E or %2E%2E, so nothing resolves it against the path
  // before it (neither this API, nor the transport, nor a server).
  Url conSegmento(std::string_view segmento) const;
  // Replaces the query with the items in order, each value encoded as a
  // query component; an empty list removes the query.
  Url conConsulta(const ElementosConsulta& elementos) const;

  const std::string& texto() const { return texto_; }
  std::string esquema() const;
  std::string anfitrion() const;
  // The decoded path without the query ("/" for a bare host).
  std::string ruta() const;
  bool operator==(const Url&) const = default;

 private:
  explicit Url(std::string texto) : texto_(std::move(texto)) {}
  std::string texto_;
};

}  // namespace quorvia::plataforma
