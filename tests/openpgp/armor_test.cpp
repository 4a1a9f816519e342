/*
 * Checks the CRC-24 function and the ASCII armor encoder and decoder against each other and
 * against fixed texts. Encoded blocks are decoded again and compared in type, data and headers,
 * then hand-written blocks show which loose forms are still read and which damage is refused. The
 * error tests compare the whole message, so a change of wording in the decoder breaks them too.
 */
#include "openpgp/armor.h"

#include <gtest/gtest.h>

namespace mervanto::openpgp {
namespace {

TEST(Crc24, KnownValues) {
  // With no input there is nothing to mix in, so the result is the start value of the register.
  EXPECT_EQ(crc24({}), 0xB704CEu);
  EXPECT_EQ(crc24(asBytes("123456789")), 0x21CF02u);  // the CRC-24/OPENPGP check value
}

TEST(Armor, RoundTripsEveryPaddingLength) {
  // Lengths 0 to 69 meet each remainder modulo 3, so the base64 ends with no, one and two padding
  // characters, and n = 0 covers a block with an empty body.
  for (size_t n = 0; n < 70; ++n) {
    Bytes data(n);
    // The cast wraps modulo 256: i = 7 gives 270, stored as 14. Neighbouring bytes differ, so a
    // lost or swapped byte shows in the comparison.
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 37 + 11);
    std::string text = encodeArmor(kArmorMessage, data, {{"Comment", "n=" + std::to_string(n)}});
    auto block = decodeArmor(text);
    ASSERT_TRUE(block) << n << ": " << block.error().message();
    EXPECT_EQ(block->type, kArmorMessage);
    EXPECT_EQ(block->data, data) << n;
    ASSERT_EQ(block->headers.size(), 1u);
    EXPECT_EQ(block->headers[0].second, "n=" + std::to_string(n));
  }
}

TEST(Armor, TolerantForms) {
  const Bytes want{1, 2, 3};  // "AQID"
  const std::pair<const char*, std::string> cases[] = {
      {"plain", "-----BEGIN PGP SIGNATURE-----\n\nAQID\n=XXXX\n-----END PGP SIGNATURE-----\n"},
      {"no checksum", "-----BEGIN PGP SIGNATURE-----\n\nAQID\n-----END PGP SIGNATURE-----"},
      {"crlf and text around", "hello\r\n-----BEGIN PGP SIGNATURE-----\r\nVersion: x\r\n\r\nAQ\r\nID\r\n-----END PGP SIGNATURE-----\r\ntrailer"},
      {"no blank line without headers", "-----BEGIN PGP SIGNATURE-----\nAQID\n-----END PGP SIGNATURE-----\n"},
      {"trailing white space", "-----BEGIN PGP SIGNATURE-----  \n\nAQID \t\n-----END PGP SIGNATURE-----  \n"},
      {"only the first block", "-----BEGIN PGP SIGNATURE-----\n\nAQID\n-----END PGP SIGNATURE-----\n-----BEGIN PGP MESSAGE-----\n\n!!\n"},
  };
  std::string armoredCrc = encodeArmor(kArmorSignature, want);
  // Skips the line feed and the equals sign, then takes the four base64 characters that hold the
  // 24-bit checksum. The search works because "AQID" has no padding and its line does not begin
  // with an equals sign.
  std::string crcLine = armoredCrc.substr(armoredCrc.find("\n=") + 2, 4);
  // The pair is copied, not bound by reference, because the placeholder in the text is replaced
  // while the table itself is const.
  for (auto [name, text] : cases) {
    if (size_t at = text.find("XXXX"); at != std::string::npos) text.replace(at, 4, crcLine);
    auto block = decodeArmor(text);
    ASSERT_TRUE(block) << name << ": " << block.error().message();
    EXPECT_EQ(block->type, kArmorSignature) << name;
    EXPECT_EQ(block->data, want) << name;
  }
}

TEST(Armor, Errors) {
  // The base64 cases fail for different reasons: a character outside the alphabet, five characters
  // where groups of four are needed, and data after the padding. "=AAAA" is well-formed and
  // decodes to zero, so it reaches the comparison with the real checksum, while "=AA*A" fails
  // earlier, in decoding.
  const std::pair<std::string, std::string> cases[] = {
      {"", "no armored OpenPGP block found"},
      {"-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n", "no armored OpenPGP block found"},
      {"-----BEGIN PGP SIGNATURE-----\n\nAQID\n", "armored block of type PGP SIGNATURE has no END line"},
      {"-----BEGIN PGP SIGNATURE-----\n\nAQID\n-----END PGP MESSAGE-----\n",
       "armored block of type PGP SIGNATURE ends with a wrong END line"},
      {"-----BEGIN PGP SIGNATURE-----\n\nAQ*D\n-----END PGP SIGNATURE-----\n", "armored data is not valid base64"},
      {"-----BEGIN PGP SIGNATURE-----\n\nAQIDB\n-----END PGP SIGNATURE-----\n", "armored data is not valid base64"},
      {"-----BEGIN PGP SIGNATURE-----\n\nAQ==AQ\n-----END PGP SIGNATURE-----\n", "armored data is not valid base64"},
      {"-----BEGIN PGP SIGNATURE-----\n\nAQID\n=AAAA\n-----END PGP SIGNATURE-----\n",
       "armor checksum does not match the data"},
      {"-----BEGIN PGP SIGNATURE-----\n\nAQID\n=AA*A\n-----END PGP SIGNATURE-----\n", "armor checksum is not valid base64"},
      {"-----BEGIN PGP SIGNATURE-----\n\nAQID\n=AAAA\nAQID\n-----END PGP SIGNATURE-----\n",
       "armored data continues after its checksum"},
  };
  for (const auto& [text, want] : cases) {
    auto block = decodeArmor(text);
    ASSERT_FALSE(block) << text;
    EXPECT_EQ(block.error().message(), want) << text;
  }
}

}  // namespace
}  // namespace mervanto::openpgp
