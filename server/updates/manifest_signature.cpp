#include "updates/manifest_signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace studio {
namespace {

constexpr std::size_t SIGNATURE_BYTES = 64;
constexpr std::size_t PUBLIC_KEY_DER_BYTES = 44;  // the SubjectPublicKeyInfo of an Ed25519 key

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextFree>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view strip(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string base64_encode(const unsigned char* bytes, std::size_t length) {
  std::string text(4 * ((length + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(length));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

// Standard base64 with padding and nothing else; nullopt unless `text` is exactly the encoding of
// `length` bytes (so that one signature has one spelling).
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text, std::size_t length) {
  if (text.size() != 4 * ((length + 2) / 3)) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  if (EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  if (base64_encode(bytes.data(), bytes.size()) != text) return std::nullopt;
  return bytes;
}

Key public_key(std::string_view text) {
  const auto der = base64_decode(strip(text), PUBLIC_KEY_DER_BYTES);
  if (!der) return nullptr;
  const unsigned char* cursor = der->data();
  Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der->size())));
  if (!key || cursor != der->data() + der->size() || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

Key private_key(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    throw std::runtime_error("Die Schlüsseldatei enthält keinen privaten Ed25519-Schlüssel im PEM-Format.");
  }
  return key;
}

bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

bool is_update_public_key(std::string_view text) { return public_key(text) != nullptr; }

bool verify_manifest_signature(std::string_view body, std::string_view signature, std::string_view key_text) {
  const Key key = public_key(key_text);
  const auto bytes = base64_decode(strip(signature), SIGNATURE_BYTES);
  if (!key || !bytes) return false;
  const DigestContext context(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named, and the message is passed in one call.
  return context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), bytes->data(), bytes->size(), reinterpret_cast<const unsigned char*>(body.data()),
                          body.size()) == 1;
}

std::string sign_manifest(std::string_view body, std::string_view private_key_pem) {
  const Key key = private_key(private_key_pem);
  const DigestContext context(EVP_MD_CTX_new());
  unsigned char signature[SIGNATURE_BYTES];
  std::size_t length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(body.data()),
                     body.size()) != 1 ||
      length != SIGNATURE_BYTES) {
    throw std::runtime_error("Die Signatur konnte nicht erstellt werden.");
  }
  return base64_encode(signature, length) + "\n";
}

std::string update_public_key_of(std::string_view private_key_pem) {
  const Key key = private_key(private_key_pem);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) throw std::runtime_error("Der öffentliche Schlüssel konnte nicht bestimmt werden.");
  std::string text = base64_encode(der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return text;
}

std::optional<std::time_t> parse_expiry_time(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS followed by Z or +HH:MM / -HH:MM.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  long offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    int offset_hours = 0, offset_minutes = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, offset_hours) || zone[3] != ':' ||
        !digits(zone, 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset = (zone[0] == '+' ? 1 : -1) * (offset_hours * 3600L + offset_minutes * 60L);
  }
  static constexpr int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  return timegm(&fields) - offset;
}

}  // namespace studio
