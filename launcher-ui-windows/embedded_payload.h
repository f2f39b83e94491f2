#pragma once
// The product tree compiled into the executable (the source is generated at build time by
// cmake/embed-payload.cmake from the assembled product tree; the files are included with .incbin,
// uncompressed).

#include <span>

#include "launcher-src/platform.h"

std::span<const launcher::PayloadEntry> embeddedPayload();
