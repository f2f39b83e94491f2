#include "http/error_mapper.h"

#include "core/api_error.h"
#include "core/db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace studio {
namespace {

// A write refused for want of space reads the same wherever it happened; other failures of the
// same kinds stay internal errors, and an error number that a database connection kept from an
// earlier failure does not make a constraint a full disk.
TEST(ErrorMapper, AWriteThatFoundNoSpaceIs507WhateverWroteIt) {
  const std::string full = nlohmann::ordered_json{{"detail", DISK_FULL_TEXT}}.dump();
  const struct {
    std::string name;
    std::function<void()> fail;
    int status;
  } cases[] = {
      {"file write", [] { throw std::system_error(ENOSPC, std::generic_category(), "upload"); }, 507},
      {"quota", [] { throw std::system_error(EDQUOT, std::system_category(), "upload"); }, 507},
      {"std::filesystem",
       [] { throw std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::no_space_on_device)); }, 507},
      {"SQLITE_FULL", [] { throw DbError("database or disk is full", SQLITE_FULL, ENOSPC); }, 507},
      {"SQLite write error on a quota", [] { throw DbError("disk I/O error", SQLITE_IOERR_WRITE, EDQUOT); }, 507},
      {"no permission", [] { throw std::system_error(EACCES, std::generic_category(), "upload"); }, 500},
      {"SQLite I/O error", [] { throw DbError("disk I/O error", SQLITE_IOERR_WRITE, EIO); }, 500},
      {"constraint after an earlier full disk", [] { throw DbError("UNIQUE constraint failed", SQLITE_CONSTRAINT, ENOSPC); },
       500},
  };
  Request request;
  request.method = "POST";
  request.path = "/api/voices";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::exception_ptr error;
    try {
      c.fail();
    } catch (...) {
      error = std::current_exception();
    }
    const Response response = response_for_exception(request, error);
    EXPECT_EQ(response.status, c.status);
    if (c.status == 507) {
      EXPECT_EQ(response.body, full);
    } else {
      EXPECT_NE(response.body.find("Diagnose-ID"), std::string::npos) << response.body;
    }
  }
}

}  // namespace
}  // namespace studio
