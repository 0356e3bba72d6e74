#include "plataforma/url.h"

#include <curl/curl.h>

#include <memory>

namespace quorvia::plataforma {
namespace {

struct LiberarUrl {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using ManejadorUrl = std::unique_ptr<CURLU, LiberarUrl>;

struct LiberarTexto {
  void operator()(char* t) const { curl_free(t); }
};

ManejadorUrl abrir(const std::string& texto) {
  ManejadorUrl u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, texto.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

std::string parte(const std::string& texto, CURLUPart cual, unsigned int opciones = 0) {
  auto u = abrir(texto);
  if (!u) return {};
  char* valor = nullptr;
  if (curl_url_get(u.get(), cual, &valor, opciones) != CURLUE_OK || valor == nullptr) return {};
  std::unique_ptr<char, LiberarTexto> dueno(valor);
  return valor;
}

std::string textoDe(CURLU* u) {
  char* valor = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &valor, 0) != CURLUE_OK || valor == nullptr) return {};
  std::unique_ptr<char, LiberarTexto> dueno(valor);
  return valor;
}

std::string codificar(const std::string& texto) {
  std::unique_ptr<char, LiberarTexto> codificado(
      curl_easy_escape(nullptr, texto.data(), static_cast<int>(texto.size())));
  return codificado ? std::string(codificado.get()) : std::string();
}

}  // namespace

std::optional<Url> Url::analizar(std::string_view texto) {
  auto u = abrir(std::string(texto));
  if (!u) return std::nullopt;
  char* anfitrion = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &anfitrion, 0) != CURLUE_OK || anfitrion == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<char, LiberarTexto> dueno(anfitrion);
  if (*anfitrion == '\0') return std::nullopt;
  // The text stays as given (a bare host keeps having no path).
  return Url(std::string(texto));
}

Url Url::conRuta(std::string_view relativa) const {
  auto u = abrir(texto_);
  std::string ruta = parte(texto_, CURLUPART_PATH);
  if (ruta.empty() || ruta.back() != '/') ruta += '/';
  ruta += relativa;
  // CURLU_URLENCODE escapes what is not valid in a path and keeps the "/" separators.
  curl_url_set(u.get(), CURLUPART_PATH, ruta.c_str(), CURLU_URLENCODE);
  return Url(textoDe(u.get()));
}

Url Url::conSegmento(std::string_view segmento) const {
  std::string codificado;
  if (segmento == ".") {
    codificado = "%2E";
  } else if (segmento == "..") {
    codificado = "%2E%2E";
  } else {
    codificado = codificar(std::string(segmento));
  }
  auto u = abrir(texto_);
  std::string ruta = parte(texto_, CURLUPART_PATH);  // escapes kept as they are
  if (ruta.empty() || ruta.back() != '/') ruta += '/';
  ruta += codificado;
  // Already escaped: set as is, so "%" is not escaped a second time.
  curl_url_set(u.get(), CURLUPART_PATH, ruta.c_str(), 0);
  return Url(textoDe(u.get()));
}

Url Url::conConsulta(const ElementosConsulta& elementos) const {
  auto u = abrir(texto_);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  for (const auto& [clave, valor] : elementos) {
    // Every byte outside the unreserved set is percent-encoded (a space as %20,
    // never "+"), so any query decoder reads back the same text.
    const std::string item = codificar(clave) + "=" + codificar(valor);
    curl_url_set(u.get(), CURLUPART_QUERY, item.c_str(), CURLU_APPENDQUERY);
  }
  return Url(textoDe(u.get()));
}

std::string Url::esquema() const { return parte(texto_, CURLUPART_SCHEME); }
std::string Url::anfitrion() const { return parte(texto_, CURLUPART_HOST); }
std::string Url::ruta() const { return parte(texto_, CURLUPART_PATH, CURLU_URLDECODE); }

}  // namespace quorvia::plataforma
