// Upload bodies over real HTTP: the transport lets through what the largest route accepts (a
// training dataset may be far larger than a single upload), and a route refuses a larger declared
// body with its own text before the body is sent.

#include "tests/integration/studio_client.h"
#include "tests/integration/studio_process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace studio::testing {
namespace {

constexpr std::size_t MIB = 1024 * 1024;
constexpr std::size_t UPLOAD_LIMIT = MIB;
constexpr std::size_t DATASET_LIMIT = 8 * MIB;
constexpr std::size_t FRAMING_ALLOWANCE = 2 * MIB;

class UploadLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(anna_.register_profile("anna").status, 200); }

  std::string head(std::size_t content_length) {
    return "POST /api/training/datasets HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: zivurerored_session=" +
           anna_.cookie() + "\r\nContent-Type: multipart/form-data; boundary=x\r\nContent-Length: " +
           std::to_string(content_length) + "\r\n\r\n";
  }

  ProjectRoot root_;
  StudioProcess server_{root_,
                        {{"MAX_UPLOAD_BYTES", std::to_string(UPLOAD_LIMIT)},
                         {"ZIVURERORED_TRAINING_MAX_BYTES", std::to_string(DATASET_LIMIT)}}};
  StudioClient anna_{server_.port()};
};

TEST_F(UploadLimits, ADatasetLargerThanOneUploadIsTakenAndOneBeyondItsLimitIsRefusedUnsent) {
  // Five files at the single-upload limit: together beyond what any other route accepts.
  std::string body = "--x\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nGroß\r\n";
  for (int i = 0; i < 5; ++i) {
    std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    wav.resize(UPLOAD_LIMIT, 'w');
    body += "--x\r\nContent-Disposition: form-data; name=\"files\"; filename=\"take" + std::to_string(i) +
            ".wav\"\r\n\r\n" + wav + "\r\n";
  }
  body += "--x--\r\n";
  ASSERT_GT(body.size(), UPLOAD_LIMIT + FRAMING_ALLOWANCE + MIB);

  RawConnection connection(server_.port());
  connection.send(head(body.size()) + body);
  const RawResponse taken = connection.read_response();
  ASSERT_EQ(taken.status, 200) << taken.body;
  const auto answer = nlohmann::json::parse(taken.body);
  EXPECT_EQ(answer.at("sample_count"), 5);
  EXPECT_EQ(answer.at("size_bytes"), 5 * UPLOAD_LIMIT);

  RawConnection beyond(server_.port());
  beyond.send(head(DATASET_LIMIT + FRAMING_ALLOWANCE + 1));
  const RawResponse refused = beyond.read_response();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, R"({"detail":"Der gesamte Trainingsdatensatz überschreitet 1 GB."})");
  EXPECT_TRUE(beyond.closed_by_server(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace studio::testing
