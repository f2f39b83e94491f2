/*
 * Pins down the update rules through their public functions, mostly with tables of inputs and the
 * exact German text or result each must give. Two helpers, refusal and manifest_refusal, turn a
 * thrown ApiError into a string and success into "", so accepted and refused inputs fit the same
 * kind of comparison. Manifest tests start from valid_manifest and change one field at a time,
 * checked against the fixed moment NOW, which keeps them independent of the real clock.
 */
#include "updates/update_rules.h"

#include "core/api_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace studio {
namespace {

using Json = nlohmann::json;

// Separate copies of the texts in update_rules.cpp, which are not visible outside that file. A
// change in wording there has to be repeated here.
constexpr const char* INVALID = "Der externe Updatekanal benötigt eine gültige HTTPS-Manifestadresse.";
constexpr const char* LOCAL_NAME = "Der Updatekanal muss auf einem extern erreichbaren HTTPS-Server liegen.";
constexpr const char* LOCAL_IP = "Private oder lokale IP-Adressen sind für den externen Updatekanal nicht zulässig.";

// The 400 text of the address rule, or "" when the address passes.
std::string refusal(const std::string& url) {
  // The status is checked here for every refused address, so the tables need to list only the
  // text. An exception of another type is not caught and fails the test.
  try {
    validate_external_https_url(url);
    return "";
  } catch (const ApiError& error) {
    EXPECT_EQ(error.status(), 400);
    return error.detail();
  }
}

TEST(UpdateAddress, RefusesEverythingButAnExternalHttpsServer) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"http://updates.example.com/stable.json", INVALID},
      {"ftp://updates.example.com/stable.json", INVALID},
      {"https:///stable.json", INVALID},
      {"https://user:pw@updates.example.com/stable.json", INVALID},
      {"https://@updates.example.com/stable.json", INVALID},
      {"https://updates.example.com/stable.json#top", INVALID},
      {"https://localhost/stable.json", LOCAL_NAME},
      {"https://LOCALHOST./stable.json", LOCAL_NAME},
      {"https://localhost.localdomain/stable.json", LOCAL_NAME},
      {"https://app.localhost/stable.json", LOCAL_NAME},
      {"https://nas.local/stable.json", LOCAL_NAME},
      {"https://svc.corp.internal/stable.json", LOCAL_NAME},
      {"https://127.0.0.1/stable.json", LOCAL_IP},
      {"https://2130706433/stable.json", LOCAL_IP},  // 127.0.0.1 as one number
      {"https://10.1.2.3/stable.json", LOCAL_IP},
      {"https://172.31.0.1/stable.json", LOCAL_IP},
      {"https://192.168.0.10/stable.json", LOCAL_IP},
      {"https://100.64.0.1/stable.json", LOCAL_IP},
      {"https://169.254.169.254/stable.json", LOCAL_IP},
      {"https://0.0.0.0/stable.json", LOCAL_IP},
      {"https://224.0.0.1/stable.json", LOCAL_IP},
      {"https://240.0.0.1/stable.json", LOCAL_IP},
      {"https://198.18.0.1/stable.json", LOCAL_IP},
      {"https://[::1]/stable.json", LOCAL_IP},
      {"https://[::]/stable.json", LOCAL_IP},
      {"https://[::ffff:127.0.0.1]/stable.json", LOCAL_IP},
      {"https://[::ffff:10.0.0.1]/stable.json", LOCAL_IP},
      {"https://[fe80::1]/stable.json", LOCAL_IP},
      {"https://[fd00::1]/stable.json", LOCAL_IP},
      {"https://[ff02::1]/stable.json", LOCAL_IP},
      {"https://[2001:db8::1]/stable.json", LOCAL_IP},
      {"https://[64:ff9b::a00:1]/stable.json", LOCAL_IP},
      {"https://updates.example.com/stable.json", ""},
      {"  https://updates.example.com:8443/stable.json?channel=stable  ", ""},
      {"https://93.184.216.34/stable.json", ""},
      {"https://[::ffff:93.184.216.34]/stable.json", ""},
      {"https://[2a00:1450:4001::1]/stable.json", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.url), c.expected) << c.url;
}

// The address keeps its letter case and query, since it is stored as given, while the host is
// lowered for comparison. The default port is read as 443 although the text names none.
TEST(UpdateAddress, KeepsTheTrimmedAddressAndReadsHostAndPort) {
  const HttpsAddress address = validate_external_https_url(" https://Updates.Example.com/stable.json?x=1 ");
  EXPECT_EQ(address.url, "https://Updates.Example.com/stable.json?x=1");
  EXPECT_EQ(address.host, "updates.example.com");
  EXPECT_EQ(address.port, 443);
  EXPECT_EQ(validate_external_https_url("https://updates.example.com:8443/s.json").port, 8443);
}

TEST(UpdateVersion, ReadsThreeNumbersAndNothingElse) {
  using Parts = std::array<std::int64_t, 3>;
  EXPECT_EQ(version_parts(" 1.10.0 "), (Parts{1, 10, 0}));
  // Compares the returned arrays element by element, so 10 beats 9 in the second part. This shows
  // that the parts are numbers, as the text "1.10.0" would sort before "1.9.99".
  EXPECT_GT(version_parts("1.10.0"), version_parts("1.9.99"));
  // Each text breaks the format in its own way: a prefix, too few or too many parts, an empty
  // part, signs, blanks, trailing words, and a 20-digit number that exceeds the limit of 15
  // digits.
  for (const char* text : {"v1.0.64", "1.2", "1.2.3.4", "1..3", "1.2.x", "+1.2.3", "1.2.-3", "1. 2.3", "", "1.2.3 beta",
                           "99999999999999999999.0.0"}) {
    EXPECT_FALSE(version_parts(text).has_value()) << text;
  }
}

// Valid, but deliberately not in stored form: the product is in lower case, the version has blanks
// around it, the digest is in upper case, and the notes and channel exceed their limits of 4000
// and 24. One pass through the validation therefore shows every normalisation.
Json valid_manifest() {
  return {{"product", "zivurerored"},
          {"version", " 1.2.0 "},
          {"package_url", "https://updates.example.com/packages/1.2.0.zip?sig=1"},
          {"sha256", std::string(64, 'A')},
          {"size_bytes", 1234},
          {"release_notes", std::string(4100, 'n')},
          {"channel", "stable-channel-with-a-long-name"},
          {"expires_at", "2027-02-01T00:00:00+01:00"}};
}

// The moment the tests check manifests at: 2027-01-15T12:00:00Z.
constexpr std::time_t NOW = 1800014400;

// Puts the status before the text because manifest refusals come with two codes: 502 from the
// manifest rules and 400 when package_url breaks the address rule.
std::string manifest_refusal(const Json& document, const std::string& installed = "1.1.5") {
  try {
    validate_update_manifest(document, validate_external_https_url("https://updates.example.com/stable.json"), installed,
                             NOW);
    return "";
  } catch (const ApiError& error) {
    return std::to_string(error.status()) + " " + error.detail();
  }
}

TEST(UpdateManifest, StoresTheValidatedForm) {
  const auto stored = validate_update_manifest(
      valid_manifest(), validate_external_https_url("https://updates.example.com/stable.json"), "1.1.5", NOW);
  // Comparing the dumped text checks the order of the keys as well as their values. The channel is
  // cut after 24 characters, which leaves "stable-channel-with-a-lo".
  EXPECT_EQ(stored.dump(),
            nlohmann::ordered_json({{"product", "ZivurErored"},
                                    {"channel", "stable-channel-with-a-lo"},
                                    {"version", "1.2.0"},
                                    {"update_available", true},
                                    {"package_url", "https://updates.example.com/packages/1.2.0.zip?sig=1"},
                                    {"sha256", std::string(64, 'a')},
                                    {"size_bytes", 1234},
                                    {"release_notes", std::string(4000, 'n')},
                                    {"expires_at", "2027-02-01T00:00:00+01:00"},
                                    {"manifest_url", "https://updates.example.com/stable.json"}})
                .dump());
  // The same version as the installed one validates without an error but offers no update, and a
  // missing channel falls back to "stable".
  Json older = valid_manifest();
  older.erase("channel");
  older["version"] = "1.1.5";
  const auto same = validate_update_manifest(older, validate_external_https_url("https://updates.example.com/stable.json"),
                                             "1.1.5", NOW);
  EXPECT_FALSE(same["update_available"].get<bool>());
  EXPECT_EQ(same["channel"], "stable");
}

TEST(UpdateManifest, RefusesEachBrokenRule) {
  const std::string version_text =
      "502 Ungültige Versionsangabe im Update-Manifest: Versionsnummer muss dem Format X.Y.Z entsprechen.";
  const std::string size_text = "502 Die angegebene Paketgröße ist ungültig oder überschreitet 350 MB.";
  const std::string origin_text = "502 Das Updatepaket muss auf demselben HTTPS-Server wie das Manifest liegen.";
  const std::string digest_text = "502 Das Manifest enthält keinen gültigen SHA-256-Prüfwert.";
  const std::string expiry_text = "502 Das Update-Manifest enthält kein gültiges Ablaufdatum (expires_at).";
  // Each row replaces one field of a valid manifest, so the expected text can come only from the
  // rule for that field. A nullptr row stores a JSON null under the key, which is a wrong type and
  // not a missing field. The last row's clock time looks later than NOW, but 13:00 at +02:00 is
  // 11:00 UTC, an hour before it; the row above is exactly NOW and is refused too.
  const struct {
    const char* key;
    Json value;
    std::string expected;
  } cases[] = {
      {"product", "Velmarant", "502 Das Manifest gehört nicht zu ZivurErored."},
      {"product", nullptr, "502 Das Manifest gehört nicht zu ZivurErored."},
      {"version", "v1.2.0", version_text},
      {"version", 120, version_text},
      {"package_url", "http://updates.example.com/p.zip", std::string("400 ") + INVALID},
      {"package_url", "https://127.0.0.1/p.zip", std::string("400 ") + LOCAL_IP},
      {"package_url", "https://cdn.example.com/p.zip", origin_text},
      {"package_url", "https://updates.example.com:8443/p.zip", origin_text},
      {"sha256", std::string(63, 'a'), digest_text},
      {"sha256", std::string(63, 'a') + "g", digest_text},
      {"size_bytes", 0, size_text},
      {"size_bytes", 350LL * 1024 * 1024 + 1, size_text},
      {"size_bytes", "1234", size_text},
      {"size_bytes", 12.5, size_text},
      {"size_bytes", true, size_text},
      {"expires_at", nullptr, expiry_text},
      {"expires_at", 1800014400, expiry_text},
      {"expires_at", "2027-02-01", expiry_text},
      {"expires_at", "2027-02-30T00:00:00Z", expiry_text},
      {"expires_at", "2027-02-01T00:00:00", expiry_text},
      {"expires_at", "2027-01-15T12:00:00Z", "502 Das Update-Manifest ist abgelaufen (gültig bis 2027-01-15T12:00:00Z)."},
      {"expires_at", "2027-01-15T13:00:00+02:00",
       "502 Das Update-Manifest ist abgelaufen (gültig bis 2027-01-15T13:00:00+02:00)."},
  };
  for (const auto& c : cases) {
    // A fresh document for each row keeps one row's change from reaching the next.
    Json document = valid_manifest();
    document[c.key] = c.value;
    EXPECT_EQ(manifest_refusal(document), c.expected) << c.key << "=" << c.value.dump();
  }
  // An array is refused even though the object inside it is valid.
  EXPECT_EQ(manifest_refusal(Json::array({valid_manifest()})), "502 Das Manifest gehört nicht zu ZivurErored.");
  // Here the offer is fine and the installed version is the malformed one.
  EXPECT_EQ(manifest_refusal(valid_manifest(), "1.1"), version_text);
  // The exact limit passes; the table above holds the value one byte over it.
  Json largest = valid_manifest();
  largest["size_bytes"] = 350LL * 1024 * 1024;
  EXPECT_EQ(manifest_refusal(largest), "");
  // One second after NOW is enough, the counterpart of the refused row at NOW itself.
  Json soon = valid_manifest();
  soon["expires_at"] = "2027-01-15T12:00:01Z";
  EXPECT_EQ(manifest_refusal(soon), "");
}

TEST(UpdatePackagePaths, SplitsSafelyAndPlacesOnlyReleaseContent) {
  using Parts = std::vector<std::string>;
  // One name covers a backslash, a doubled slash and a "." component. The wrapper folder stays in
  // the result, as removing it is not the splitter's task.
  EXPECT_EQ(split_entry_path("ZivurErored-1.2.0\\app//./main"), (Parts{"ZivurErored-1.2.0", "app", "main"}));
  // "a/../b" is refused although it would resolve to a harmless "b". "./" is not dangerous in
  // itself, but nothing remains once the "." and the empty component are dropped.
  for (const char* name : {"/etc/passwd", "\\etc\\passwd", "a/../b", "..", "C:/x", "app/ma\x01in", "./", ""}) {
    EXPECT_FALSE(split_entry_path(name).has_value()) << name;
  }
  // The match ignores case and works at any depth, but needs the whole component, so "database.js"
  // passes.
  EXPECT_TRUE(has_forbidden_component({"app", "DATA", "x"}));
  EXPECT_TRUE(has_forbidden_component({"tools", "__pycache__", "x.pyc"}));
  EXPECT_FALSE(has_forbidden_component({"app", "database.js"}));

  // Letter case separates the two kinds of name: "App" and "version.txt" are refused, while
  // "ZivurErored.EXE" is still the launcher. The launcher counts only at the package root, so the
  // same name under "other" is refused.
  const struct {
    Parts path;
    std::optional<EntryTarget> expected;
  } cases[] = {
      {{"app", "main"}, EntryTarget::tree},
      {{"embedded_payload", "app", "main"}, EntryTarget::tree},
      {{"VERSION.txt"}, EntryTarget::tree},
      {{".env.example"}, EntryTarget::tree},
      {{"ZivurErored.EXE"}, EntryTarget::launcher},
      {{"zivurerored.exe.new"}, EntryTarget::launcher},
      {{"App", "main"}, std::nullopt},
      {{"version.txt"}, std::nullopt},
      {{"app"}, std::nullopt},
      {{"notes.txt"}, std::nullopt},
      {{"other", "zivurerored.exe"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_entry_target(c.path), c.expected) << c.path.front();
}

}  // namespace
}  // namespace studio
