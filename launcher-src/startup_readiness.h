#pragma once
// The launcher's copy of the studio's readiness record (GET /api/startup-ready) and its two JSON
// forms: the reader of the studio's answer and the writer of the start page's /status answer.

#include <string>
#include <string_view>

namespace launcher {

struct StartupReadiness {
  bool ready = false;
  std::string stage = "server";
  std::string version;
  bool appReady = false;
  bool libraryReady = false;
  bool aiConnected = false;
  std::string message = "Warte auf den ZivurErored-Webserver.";
  std::string detail = "Der lokale Server wird gestartet.";

  // The studio may be shown: all four flags are true. The version is the caller's concern.
  bool allReady() const { return ready && appReady && libraryReady && aiConnected; }
};

// Reads the first JSON value of `body` into `record` and ignores whatever follows it. Members are
// matched by name (an exact match first, else ignoring letter case), unknown members and null
// values are skipped. A body that is not one complete JSON value changes nothing; a value that is
// not an object, or a member of the wrong type, leaves that member as it was while the others are
// still read. Returns the text of the first problem, or an empty text.
std::string decodeStartupReadiness(std::string_view body, StartupReadiness& record);

// The record as one JSON object with all eight members in a fixed order, followed by a line feed.
// Inside texts <, > and & are written as \u003c, \u003e and \u0026 (so the answer can never be
// read as markup), U+2028 and U+2029 are escaped, and invalid UTF-8 becomes U+FFFD.
std::string encodeStartupReadiness(const StartupReadiness& record);

}  // namespace launcher
