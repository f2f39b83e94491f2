/*
 * Starts the Python script as a child and steers it over plain HTTP, reading its port afresh for
 * each call and throwing when a mode change is refused.
 */
#include "tests/integration/standin_comfyui.h"

#include <stdexcept>

namespace studio::testing {

StandinComfyUi::StandinComfyUi()
    : process_("the stand-in ComfyUI", std::string(ZIVUR_SOURCE_DIR) + "/tests/standin_comfyui/standin_comfyui.py",
               {"--port", "0", "--quiet", "--exit-with-stdin"}) {}

void StandinComfyUi::set_mode(const std::string& mode, int pending_polls) {
  // The mode is pasted in unescaped, so it must need no JSON escaping: "refuse" with 1 gives
  // {"mode":"refuse","pending_polls":1}.
  const RawResponse answer = request(port(), "POST", "/__standin/settings", {{"Content-Type", "application/json"}},
                                     R"({"mode":")" + mode + R"(","pending_polls":)" + std::to_string(pending_polls) + "}");
  if (answer.status != 200) throw std::runtime_error("stand-in refused mode " + mode);
}

std::string StandinComfyUi::requests() const { return request(port(), "GET", "/__standin/requests", {}, "").body; }

}  // namespace studio::testing
