#pragma once
// Album covers rendered by FLUX.2 inside a local ComfyUI: the ComfyUI address and its rule, the
// cover workflow the user uploads (ComfyUI's API format with a {{PROMPT}} placeholder and a
// SaveImage node), and the generation itself: fill the placeholders, queue the graph, poll its
// history, download the image and store it as the album's cover.

#include "core/config.h"
#include "core/request_context.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio {

inline constexpr std::size_t MAX_WORKFLOW_BYTES = 2u * 1024u * 1024u;
inline constexpr std::size_t MAX_COVER_PROMPT_CHARS = 1400;
inline constexpr std::string_view NEGATIVE_COVER_PROMPT = "text, typography, watermark, logo, blurry, low quality, deformed";

// Time and size limits of a cover generation; tests shorten them.
struct CoverLimits {
  std::chrono::milliseconds history_wait{std::chrono::seconds(900)};
  std::chrono::milliseconds poll_interval{std::chrono::seconds(2)};
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  std::chrono::milliseconds operation{std::chrono::seconds(90)};
  std::uint64_t max_image_bytes = 40u * 1024u * 1024u;
  std::uint64_t min_image_bytes = 2048;
};

// The ComfyUI address rule, applied to the trimmed text: http or https, a host, no user name or
// password, the host `localhost` or a loopback IP literal, no query or fragment. Returns the text
// without trailing slashes; throws ApiError 400 with the German reason otherwise.
std::string validate_local_service_url(std::string_view text);

// The configured address (not yet checked): `base_url` of the configuration file when the file
// holds a JSON object (the default address when it has none), else the environment's setting.
// Trailing slashes removed.
std::string configured_comfyui_url(const Config& config);

// {"base_url", "reachable", "workflow_ready", "ready", "detail", "workflow_format"} after probing
// /system_stats. A stored address that breaks the rule throws its 400.
nlohmann::ordered_json get_flux2_status(const Config& config);

// Checks and stores the address, then answers the status.
nlohmann::ordered_json save_flux2_config(const Config& config, std::string_view base_url);

// The graph of an uploaded workflow document (the value of `prompt` when the document wraps it),
// checked for a {{PROMPT}} placeholder in a node's inputs and a SaveImage node. Throws ApiError
// 400 with the German reason.
nlohmann::ordered_json workflow_graph(std::string_view document);

// Replaces {{PROMPT}}, then {{ALBUM_TITLE}}, then {{NEGATIVE_PROMPT}} in every string value of the
// graph (keys are left alone) and returns how many {{PROMPT}} were replaced.
std::size_t fill_workflow_placeholders(nlohmann::ordered_json& graph, std::string_view prompt,
                                       std::string_view album_title);

// The user's prompt, trimmed, when it is not blank; otherwise an English description built from
// the album title and its first twelve song titles. At most MAX_COVER_PROMPT_CHARS code points.
std::string build_album_cover_prompt(std::string_view user_prompt, std::string_view album_title,
                                     const std::vector<std::string>& song_titles);

// The album title in quotes, escaped as a program's text literal would be.
std::string quoted_title(std::string_view title);

// ".png", ".jpg" or ".webp" by the image's first bytes, or nothing.
std::optional<std::string> image_extension(std::string_view head);

// Generates and stores the cover of the current profile's album and answers its album JSON.
nlohmann::ordered_json generate_album_cover(const Config& config, const RequestContext& context,
                                            const std::string& album_id, std::string_view user_prompt,
                                            const CoverLimits& limits);

}  // namespace studio
