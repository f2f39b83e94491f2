#include "updates/manifest_signature.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace studio {
namespace {

// Test 1 of RFC 8032 (the empty message), so that signatures made with any Ed25519 tool verify here.
constexpr const char* RFC_PRIVATE_KEY =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n-----END PRIVATE KEY-----\n";
constexpr const char* RFC_PUBLIC_KEY = "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* RFC_SIGNATURE =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";
// Another Ed25519 key (RFC 8032, test 2).
constexpr const char* OTHER_PUBLIC_KEY = "MCowBQYDK2VwAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
// An X25519 key: as long as an Ed25519 key, but for key agreement, not signatures.
constexpr const char* X25519_PUBLIC_KEY = "MCowBQYDK2VuAyEAPUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

TEST(ManifestSignature, MatchesTheStandardTestVector) {
  EXPECT_EQ(sign_manifest("", RFC_PRIVATE_KEY), std::string(RFC_SIGNATURE) + "\n");
  EXPECT_EQ(update_public_key_of(RFC_PRIVATE_KEY), RFC_PUBLIC_KEY);
  EXPECT_TRUE(verify_manifest_signature("", RFC_SIGNATURE, RFC_PUBLIC_KEY));
}

TEST(ManifestSignature, VerifiesOnlyTheSignedBytesUnderTheBuiltInKey) {
  const std::string body = "{\"product\": \"ZivurErored\", \"version\": \"1.2.0\"}\n";
  const std::string signature = sign_manifest(body, RFC_PRIVATE_KEY);
  EXPECT_TRUE(verify_manifest_signature(body, signature, RFC_PUBLIC_KEY));
  EXPECT_TRUE(verify_manifest_signature(body, " " + signature + "\r\n", RFC_PUBLIC_KEY));

  std::string flipped_signature = signature;
  flipped_signature[10] = flipped_signature[10] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    std::string body;
    std::string signature;
    std::string key;
  } refused[] = {
      {"another body", "{\"product\": \"ZivurErored\", \"version\": \"1.2.1\"}\n", signature, RFC_PUBLIC_KEY},
      {"the body re-encoded", "{\"product\":\"ZivurErored\",\"version\":\"1.2.0\"}\n", signature, RFC_PUBLIC_KEY},
      {"another key", body, signature, OTHER_PUBLIC_KEY},
      {"a key of another kind", body, signature, X25519_PUBLIC_KEY},
      {"no key", body, signature, ""},
      {"a changed signature", body, flipped_signature, RFC_PUBLIC_KEY},
      {"no signature", body, "", RFC_PUBLIC_KEY},
      {"not base64", body, std::string(86, '!') + "==", RFC_PUBLIC_KEY},
      {"a signature cut short", body, signature.substr(0, 84), RFC_PUBLIC_KEY},
      {"two signatures", body, signature + signature, RFC_PUBLIC_KEY},
  };
  for (const auto& c : refused) EXPECT_FALSE(verify_manifest_signature(c.body, c.signature, c.key)) << c.what;

  EXPECT_TRUE(is_update_public_key(RFC_PUBLIC_KEY));
  for (const char* key : {"", X25519_PUBLIC_KEY, "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR", RFC_PRIVATE_KEY}) {
    EXPECT_FALSE(is_update_public_key(key)) << key;
  }
  EXPECT_THROW(sign_manifest(body, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"), std::runtime_error);
}

TEST(ManifestExpiry, ReadsUtcAndNumericOffsetsOnly) {
  EXPECT_EQ(parse_expiry_time("2027-01-15T12:00:00Z"), std::time_t{1800014400});
  EXPECT_EQ(parse_expiry_time("2027-01-15T13:30:00+01:30"), std::time_t{1800014400});
  EXPECT_EQ(parse_expiry_time("2027-01-15T10:00:00-02:00"), std::time_t{1800014400});
  EXPECT_EQ(parse_expiry_time("2028-02-29T00:00:00Z"), std::time_t{1835395200});
  for (const char* text : {"", "2027-01-15", "2027-01-15 12:00:00Z", "2027-01-15T12:00:00", "2027-01-15T12:00:00z",
                           "2027-01-15T12:00:00+0100", "2027-01-15T12:00:00.5Z", "2027-13-01T00:00:00Z",
                           "2027-02-29T00:00:00Z", "2027-01-15T24:00:00Z", "1969-12-31T23:59:59Z", "２０２７-01-15T12:00:00Z"}) {
    EXPECT_FALSE(parse_expiry_time(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace studio
