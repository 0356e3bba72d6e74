// The double's TLS material: a test CA made afresh at start-up and a server
// certificate it signs for localhost, 127.0.0.1 and each named sub-domain.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace quorvia::pruebas {

struct LiberarX509 {
  void operator()(X509* x) const { X509_free(x); }
};
struct LiberarClave {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Propio = std::unique_ptr<X509, LiberarX509>;
using ClavePropia = std::unique_ptr<EVP_PKEY, LiberarClave>;

struct MaterialTls {
  X509Propio ca;
  ClavePropia claveCa;
  X509Propio servidor;
  ClavePropia claveServidor;
  std::string caPem;  // what clients are told to trust
};

// Names are "localhost", IP 127.0.0.1 and "<sub>.localhost" for each entry, one
// by one: curl takes no wildcard under a name with a single dot. A sub-domain
// must be a DNS label (letters, digits, '-'); anything else throws
// std::invalid_argument. OpenSSL failures throw std::runtime_error.
MaterialTls generarMaterialTls(const std::vector<std::string>& subdominios);

}  // namespace quorvia::pruebas
