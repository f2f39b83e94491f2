/*
 * Tests the creation and replacement of the signing key on real files in temporary directories,
 * and the search for the session cookie in request headers. Signing and resolving tokens is not
 * exercised here.
 */
#include "auth/sessions.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace studio {
namespace {

// Requests that all find the key missing at once must end up with one key; a second key would
// make the cookie issued with the first invalid straight away.
TEST(SessionKeys, ConcurrentCreationYieldsOneKey) {
  // Whether the threads collide depends on timing, so the race is repeated, each round in a new
  // directory without a key.
  for (int round = 0; round < 20; ++round) {
    testing::TempDir dir;
    SessionKeys keys(dir / "data" / ".session-signing-key");
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of a vector that is already full size, so no lock is
    // needed.
    for (auto& slot : seen) threads.emplace_back([&keys, &slot] { slot = keys.current_key(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen.front().size(), 32u);
    EXPECT_EQ(testing::read_file(keys.key_file()), seen.front());
  }
}

TEST(SessionKeys, AWronglySizedKeyFileIsReplaced) {
  testing::TempDir dir;
  SessionKeys keys(dir / ".session-signing-key");
  testing::write_file(keys.key_file(), "short");
  const std::string key = keys.current_key();
  EXPECT_EQ(key.size(), 32u);
  // The second call reads the file again, so equal keys show that the replacement was stored.
  EXPECT_EQ(keys.current_key(), key);
}

TEST(SessionCookie, FindsTheSessionCookieAmongOthers) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> value;
  };
  // The cases cover a second Cookie header, blanks and quotes around the value, and a longer name
  // that merely starts with the right one.
  const Case cases[] = {
      {{"zivurerored_session=abc.def"}, "abc.def"},
      {{"theme=dark; zivurerored_session=abc.def; lang=de"}, "abc.def"},
      {{"theme=dark", "zivurerored_session = \"abc.def\" "}, "abc.def"},
      {{"zivurerored_session_old=x; other=y"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    Request request;
    for (const auto& header : c.headers) request.headers.add("Cookie", header);
    EXPECT_EQ(session_cookie(request), c.value) << (c.headers.empty() ? "" : c.headers.back());
  }
}

}  // namespace
}  // namespace studio
