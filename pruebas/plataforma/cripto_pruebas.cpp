/*
 * Checks the encoding and digest helpers against fixed expected outputs: base64 of short and very
 * long inputs, md5 and sha256 rendered through hexadecimal, the raw-byte overload of hexadecimal,
 * and the form and uniqueness of random UUIDs. The tests share no state and run in any order.
 */
#include "plataforma/cripto.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace quorvia::plataforma {
namespace {

TEST(Cripto, Base64VectoresRfc4648YAlfabetoEstandar) {
  struct Caso {
    std::string entrada;
    std::string esperado;
  };
  const Caso casos[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The two last letters of the standard alphabet, and a NUL inside.
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string("a\0b", 3), "YQBi"},
  };
  for (const auto& c : casos) EXPECT_EQ(base64(c.entrada), c.esperado) << c.entrada;
}

TEST(Cripto, Base64LargoSinSaltosDeLinea) {
  // Longer than one encoding piece: every group stays unpadded except the last,
  // and no line break appears anywhere.
  const std::size_t n = 3 * (1u << 20) + 1;
  // n is 3,145,729. That gives 1,048,576 full groups that encode as "AAAA", and one leftover zero
  // byte that encodes as "AA==", for 4 * ((n + 2) / 3) = 4,194,308 characters.
  std::string esperado;
  esperado.reserve(4 * ((n + 2) / 3));
  for (std::size_t i = 0; i < n / 3; ++i) esperado += "AAAA";
  esperado += "AA==";
  auto codificado = base64(std::string(n, '\0'));
  EXPECT_EQ(codificado.size(), esperado.size());
  // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch does not print two strings of four
  // million characters.
  EXPECT_TRUE(codificado == esperado);
}

TEST(Cripto, ResumenesConocidos) {
  struct Caso {
    std::string entrada;
    std::string md5;
    std::string sha256;
  };
  const Caso casos[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
       "f7846f55cf23e14eebeab5b4e1550cad5b509e3348fbc4efa3a1413d393cb650"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(hexadecimal(md5(c.entrada)), c.md5) << c.entrada;
    EXPECT_EQ(hexadecimal(sha256(c.entrada)), c.sha256) << c.entrada;
  }
}

TEST(Cripto, HexadecimalEnMinusculasConCeros) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xf0, 0xff, 0xa5};
  // Each byte gives exactly two lowercase digits, so 0x00 and 0x0f keep their leading zero.
  EXPECT_EQ(hexadecimal(bytes, sizeof bytes), "000ff0ffa5");
  EXPECT_EQ(hexadecimal(bytes, 0), "");
}

TEST(Cripto, UuidAleatorioEnMayusculasYDistintoCadaVez) {
  // The pattern needs uppercase hex, the version digit 4 and a variant digit of 8, 9, A or B. The
  // set must end with 1000 entries, so no UUID repeats.
  const std::regex forma("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> vistos;
  for (int i = 0; i < 1000; ++i) {
    const std::string uuid = uuidAleatorio();
    EXPECT_TRUE(std::regex_match(uuid, forma)) << uuid;
    vistos.insert(uuid);
  }
  EXPECT_EQ(vistos.size(), 1000u);
}

}  // namespace
}  // namespace quorvia::plataforma
