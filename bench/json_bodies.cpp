// CPU cost of reading a JSON request body at each route body limit, for the bodies that cost the
// most per byte (an object with as many short members as fit, many small objects, a long string,
// nesting to the depth limit). Each is read through the server's BodyReader and, side by side in
// the same run, parsed by the JSON library alone (unordered objects) as the floor, and by the
// library's ordered form, which is what the server did before members were indexed.
// Prints the best of several runs in milliseconds and the ratio to the floor.
// Usage: build/dev/bench/bench_json_bodies

#include "core/api_error.h"
#include "http/message.h"
#include "http/validate.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the parsed values from being optimised away.
volatile std::size_t sink = 0;

double best_ms(const std::function<void()>& work, int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

std::string many_members(std::size_t limit) {
  std::string body = R"({"state":{)";
  for (std::size_t i = 0; body.size() + 16 < limit; ++i) body += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return body + "}}";
}

std::string many_objects(std::size_t limit) {
  std::string body = R"({"state":[)";
  while (body.size() + 64 < limit) body += R"({"a":1,"b":[true,null],"c":"x"},)";
  return body + "{}]}";
}

std::string long_string(std::size_t limit) { return R"({"state":{"text":")" + std::string(limit - 24, 'x') + "\"}}"; }

std::string deep_nesting(std::size_t limit) {
  const std::string unit = std::string(60, '[') + std::string(60, ']');
  std::string body = R"({"state":{"n":[)";
  while (body.size() + unit.size() + 8 < limit) body += unit + ",";
  return body + "0]}}";
}

void read_body(const std::string& text) {
  studio::Request request;
  request.body = text;
  try {
    studio::BodyReader body(request);
    (void)body.object("state", {.required = false});
    (void)body.text("name", {.max = 60, .fallback = ""});
    body.finish();
  } catch (const studio::ValidationError&) {
  }
}

}  // namespace

int main() {
  struct Limit {
    const char* route;
    std::size_t bytes;
  };
  const Limit limits[] = {{"most routes (64 KiB)", 64 * 1024},
                          {"saved state (513,024 B)", 512000 + 1024},
                          {"generation (1 MiB)", 1024 * 1024}};
  struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
  };
  const Shape shapes[] = {{"many members", many_members},
                          {"many objects", many_objects},
                          {"long string", long_string},
                          {"nesting", deep_nesting}};

  std::printf("%-24s %-14s %10s %10s %12s %8s\n", "limit", "body", "server ms", "floor ms", "ordered ms", "ratio");
  for (const Limit& limit : limits) {
    for (const Shape& shape : shapes) {
      const std::string text = shape.make(limit.bytes);
      const double server = best_ms([&] { read_body(text); }, 5);
      const double floor = best_ms([&] { sink = nlohmann::json::parse(text).size(); }, 5);
      // The ordered form is quadratic in members: one run is enough to show it.
      const double ordered = best_ms([&] { sink = nlohmann::ordered_json::parse(text).size(); }, 1);
      std::printf("%-24s %-14s %10.2f %10.2f %12.2f %7.2fx\n", limit.route, shape.name, server, floor, ordered,
                  server / floor);
    }
  }
  return 0;
}
