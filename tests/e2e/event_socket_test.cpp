// The event socket of a real engine at /api/v1/events, followed by a Python WebSocket client.

#include <filesystem>

#include "tests/e2e/rest_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/nginx.hpp"
#include "tests/support/text.hpp"

namespace orvane::test {
namespace {

namespace fs = std::filesystem;

class EventSocket : public RestEngine {};

TEST_F(EventSocket, PythonClientFollowsADownloadAndNeverSeesTheToken) {
  enable_api(free_loopback_port());
  Nginx server("2m");
  server.put("files/data.bin", fixture_bytes(1, 1 << 20));
  const fs::path dl = box_.root() / "dl";
  fs::create_directories(dl);
  ChildProcess client("/usr/bin/python3",
                      {std::string(ORVANE_SOURCE_DIR) + "/tests/e2e/event_socket_client.py", std::to_string(port_),
                       token_, server.url("/files/data.bin"), dl.string()},
                      box_.environment());
  ASSERT_TRUE(client.wait_for_line("waiting for the token change")) << client.output();
  const std::string fresh(64, 'c');
  ASSERT_EQ(call("settings.set", json::Value{{"values", {{"api.token", fresh}}}})["result"]["ok"], true);
  auto exit = client.wait_exit();
  ASSERT_TRUE(exit && exit->exited_with(0)) << client.output();
  EXPECT_NE(client.output().find("closed by the restart"), std::string::npos) << client.output();
  EXPECT_EQ(client.output().find(fresh), std::string::npos);
}

}  // namespace
}  // namespace orvane::test
