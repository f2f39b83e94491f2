#pragma once
// Local profiles: registration, sign-in and sign-out, the profile filter in front of the API, the
// saved interface state per profile and the request that asks the Windows launcher to quit.

#include "auth/rate_limit.h"
#include "auth/sessions.h"
#include "core/config.h"
#include "http/router.h"

namespace studio {

inline constexpr std::string_view SIGN_IN_REQUIRED_TEXT = "Bitte melde dich mit deinem ZivurErored-Profil an.";
inline constexpr std::size_t MAX_PROFILE_STATE_BYTES = 512'000;

// What the profile routes share for the lifetime of the server.
struct AuthServices {
  explicit AuthServices(const Config& server_config)
      : config(server_config), session_keys(server_config.data_dir / SESSION_KEY_FILE_NAME) {}

  const Config& config;
  SessionKeys session_keys;
  AuthRateLimiter rate_limiter;
  LoginGuessLimiter login_guesses;
};

// The profile filter: the page, static files, /api/auth/*, /api/health and /api/startup-ready are
// open; so is everything while no profile exists. Every other request needs a valid session, whose
// profile becomes the request's current profile.
void install_profile_filter(Router& router, AuthServices& services);

// /api/auth/*, /api/profile, /api/profile/state and /api/app/quit.
void register_profile_routes(Router& router, AuthServices& services);

}  // namespace studio
