#pragma once
// The update channel this build trusts, fixed when it is built: the CMake cache variables
// ZIVUR_UPDATE_MANIFEST_URL and ZIVUR_UPDATE_PUBLIC_KEY, compiled into one generated source file.

#include <string_view>

namespace studio {

// The HTTPS address of the release manifest (stable.json on the maker's update server).
std::string_view built_in_update_manifest_url();

// The Ed25519 public key that every manifest must be signed with, as the base64 text of its DER
// SubjectPublicKeyInfo; empty when the build names none, and then no update is ever installed.
std::string_view built_in_update_public_key();

}  // namespace studio
