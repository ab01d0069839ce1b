// The fake server itself: it must start, answer on loopback and stop without hanging.
#include "fakes/fake_server.h"

#include <gtest/gtest.h>

TEST(FakeServer, AnswersOnLoopbackAndStops) {
  FakeServer fake;
  fake.Http.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  ASSERT_TRUE(fake.start());
  httplib::Client client(fake.Host, fake.Port);
  const auto got = client.Get("/ping");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "pong");
  fake.stop();
}
