/*
 * Builds throwaway TLS material for the test double: a self-signed CA and a server certificate
 * signed by it, each on a new P-256 key. `generarMaterialTls` checks every subdomain label before
 * any key is made. It builds and signs the CA, then builds the server certificate with its
 * extensions and alternative names and signs it with the CA key. Finally it stores the CA in PEM.
 * Any OpenSSL failure becomes a std::runtime_error through `comprobar` and `fallar`.
 */
#include "certificados.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace quorvia::pruebas {
namespace {

// Reports the earliest error in OpenSSL's queue, then clears the queue so a later failure does not
// report a stale error.
[[noreturn]] void fallar(const char* que) {
  std::array<char, 256> texto{};
  ERR_error_string_n(ERR_get_error(), texto.data(), texto.size());
  ERR_clear_error();
  throw std::runtime_error(std::string("servicio doble: ") + que + ": " + texto.data());
}

void comprobar(bool bien, const char* que) {
  if (!bien) fallar(que);
}

// Accepts 1 to 63 characters of letters, digits and hyphens, not starting or ending with a hyphen:
// "api-2" passes, while "-a", "" and "a.b" fail. Each byte is cast to unsigned char before
// isalnum, because a negative char there is undefined.
bool esEtiquetaDns(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) || c == '-')) return false;
  }
  return true;
}

ClavePropia nuevaClave() {
  // P-256: generated in a millisecond, unlike RSA, and every TLS stack takes it.
  ClavePropia clave(EVP_EC_gen("P-256"));
  comprobar(clave != nullptr, "clave");
  return clave;
}

// A length of -1 tells OpenSSL to take each value up to its terminating NUL.
void nombrar(X509_NAME* nombre, const char* comun) {
  comprobar(X509_NAME_add_entry_by_txt(nombre, "O", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Quorvia pruebas"),
                                       -1, -1, 0) == 1,
            "nombre");
  comprobar(
      X509_NAME_add_entry_by_txt(nombre, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(comun), -1, -1, 0) == 1,
      "nombre");
}

X509Propio nuevoCertificado(EVP_PKEY* clave, const char* comun) {
  X509Propio cert(X509_new());
  comprobar(cert != nullptr, "X509_new");
  comprobar(X509_set_version(cert.get(), X509_VERSION_3) == 1, "version");
  // A random serial: two doubles alive at once never issue the same one.
  std::array<unsigned char, 16> azar{};
  comprobar(RAND_bytes(azar.data(), static_cast<int>(azar.size())) == 1, "serie");
  // BN_bin2bn reads big-endian, so this clears the serial's top bit. That keeps the signed DER
  // integer positive with at most 127 bits.
  azar[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(azar.data(), static_cast<int>(azar.size()), nullptr);
  comprobar(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
            "serie");
  BN_free(bn);
  // Valid from an hour ago (clock skew) for a week.
  comprobar(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "fechas");
  // 7 × 24 × 3600 = 604,800 seconds from now.
  comprobar(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "fechas");
  comprobar(X509_set_pubkey(cert.get(), clave) == 1, "clave publica");
  nombrar(X509_get_subject_name(cert.get()), comun);
  return cert;
}

// The context needs both issuer and subject. "hash" reads the subject's key, and "keyid:always"
// reads the issuer's subject key identifier, which must already be on the issuer. For the
// self-issued CA, that is why the subject key identifier is added before the authority key
// identifier.
void extension(X509* cert, X509* emisor, int nid, const char* valor) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, emisor, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
  comprobar(ext != nullptr, valor);
  // X509_add_ext stores its own copy, so the extension is freed here whether or not the add
  // worked.
  const bool bien = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  comprobar(bien, valor);
}

void agregarDns(GENERAL_NAMES* nombres, const std::string& dns) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  comprobar(gn != nullptr && ia5 != nullptr &&
                ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) == 1,
            "subjectAltName");
  // set0 passes ownership of the string to the general name. The push then passes the name to the
  // stack, which GENERAL_NAMES_free releases.
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  comprobar(sk_GENERAL_NAME_push(nombres, gn) > 0, "subjectAltName");
}

void agregarIp(GENERAL_NAMES* nombres, const std::array<unsigned char, 4>& ip) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
  comprobar(gn != nullptr && oct != nullptr &&
                ASN1_OCTET_STRING_set(oct, ip.data(), static_cast<int>(ip.size())) == 1,
            "subjectAltName");
  GENERAL_NAME_set0_value(gn, GEN_IPADD, oct);
  comprobar(sk_GENERAL_NAME_push(nombres, gn) > 0, "subjectAltName");
}

void nombresAlternativos(X509* cert, const std::vector<std::string>& subdominios) {
  GENERAL_NAMES* nombres = sk_GENERAL_NAME_new_null();
  comprobar(nombres != nullptr, "subjectAltName");
  agregarDns(nombres, "localhost");
  // An IPv4 alternative name is stored as its four raw octets.
  agregarIp(nombres, {127, 0, 0, 1});
  for (const auto& sub : subdominios) agregarDns(nombres, sub + ".localhost");
  // The stack is DER-encoded into the certificate as a non-critical extension. The certificate
  // keeps the encoding, not the stack, so the stack is freed right after.
  const bool bien = X509_add1_ext_i2d(cert, NID_subject_alt_name, nombres, 0, 0) == 1;
  GENERAL_NAMES_free(nombres);
  comprobar(bien, "subjectAltName");
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  comprobar(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
  char* datos = nullptr;
  // The pointer refers into the BIO's own buffer, so the text is copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &datos);
  std::string texto(datos, static_cast<std::size_t>(n));
  BIO_free(bio);
  return texto;
}

}  // namespace

MaterialTls generarMaterialTls(const std::vector<std::string>& subdominios) {
  for (const auto& sub : subdominios) {
    if (!esEtiquetaDns(sub)) throw std::invalid_argument("subdominio no valido: '" + sub + "'");
  }
  MaterialTls m;
  m.claveCa = nuevaClave();
  m.ca = nuevoCertificado(m.claveCa.get(), "Quorvia CA de pruebas");
  // Issuer equals subject: the CA is self-issued and is signed below with its own key.
  comprobar(X509_set_issuer_name(m.ca.get(), X509_get_subject_name(m.ca.get())) == 1, "emisor");
  extension(m.ca.get(), m.ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  extension(m.ca.get(), m.ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  extension(m.ca.get(), m.ca.get(), NID_subject_key_identifier, "hash");
  extension(m.ca.get(), m.ca.get(), NID_authority_key_identifier, "keyid:always");
  comprobar(X509_sign(m.ca.get(), m.claveCa.get(), EVP_sha256()) > 0, "firma CA");

  m.claveServidor = nuevaClave();
  m.servidor = nuevoCertificado(m.claveServidor.get(), "Quorvia servicio de pruebas");
  comprobar(X509_set_issuer_name(m.servidor.get(), X509_get_subject_name(m.ca.get())) == 1,
            "emisor");
  extension(m.servidor.get(), m.ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  extension(m.servidor.get(), m.ca.get(), NID_key_usage, "critical,digitalSignature");
  extension(m.servidor.get(), m.ca.get(), NID_ext_key_usage, "serverAuth");
  extension(m.servidor.get(), m.ca.get(), NID_subject_key_identifier, "hash");
  extension(m.servidor.get(), m.ca.get(), NID_authority_key_identifier, "keyid:always");
  nombresAlternativos(m.servidor.get(), subdominios);
  // The server certificate is signed with the CA's key, so trusting `caPem` alone is enough to
  // verify it.
  comprobar(X509_sign(m.servidor.get(), m.claveCa.get(), EVP_sha256()) > 0, "firma servidor");

  // Only the CA is turned into PEM here; the server certificate and both keys are returned as
  // OpenSSL objects.
  m.caPem = pem(m.ca.get());
  return m;
}

}  // namespace quorvia::pruebas
