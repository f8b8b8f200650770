// The API server's defaults and options.
#include "service/webserver/api/server.h"

#include <gtest/gtest.h>

#include "base/status.h"
#include "trv/client/trvclient/trvclient.h"

namespace kavet::api {
namespace {

// Each case passes nullptr for every pointer argument, which works because building the server
// only stores them. No options gives port 22, and of two port options the later one wins.
TEST(apiserver, DefaultsAndOptions) {
  struct Case {
    std::string name;
    std::vector<ServerOption> opts;
    int port;
  };
  const Case cases[] = {
      {"no options", {}, 22},
      {"one port", {WithSSHPort(2222)}, 2222},
      {"the later port wins", {WithSSHPort(2222), WithSSHPort(3333)}, 3333},
  };
  for (const Case& c : cases) {
    auto s = NewServer(nullptr, nullptr, "/tmp/objects", nullptr, nullptr, nullptr, nullptr,
                       nullptr, c.opts);
    EXPECT_EQ(s->sshPort(), c.port) << c.name;
    ASSERT_TRUE(s->trvClient()) << c.name;
    ASSERT_TRUE(s->restartService()) << c.name;
    // The default restart returns an Error() that tests false, meaning no error.
    EXPECT_FALSE(s->restartService()()) << c.name;
    EXPECT_EQ(s->objectsPath(), "/tmp/objects");
  }
}

TEST(apiserver, TrevantaClientAndRestartOptions) {
  std::shared_ptr<trvclient::Client> trv = trvclient::NewWithEndpoint("https://trv.velmora.example");
  int restarts = 0;
  // The restart closure captures restarts by reference, so it counts calls and must not run after
  // this test ends.
  auto s = NewServer(nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, nullptr,
                     {WithTRVClient(trv), WithRestartService([&] {
                        ++restarts;
                        return NewError("restart refused");
                      })});
  // The server holds the very client passed in, compared by pointer.
  EXPECT_EQ(s->trvClient(), trv);
  EXPECT_EQ(s->restartService()().Message(), "restart refused");
  EXPECT_EQ(restarts, 1);
}

// A method without a handler answers the base's UNIMPLEMENTED.
TEST(apiserver, UnbuiltMethodsAnswerUnimplemented) {
  // Uses the base class directly, as Server does for any method it does not override.
  UnimplementedKavetServiceServer base;
  Result<Settings> g = base.GetSettings(Context(), GetSettingsRequest());
  ASSERT_FALSE(g);
  EXPECT_EQ(CodeOf(g.error()), StatusCode::kUnimplemented);
  EXPECT_EQ(g.error().Message(), "method \"GetSettings\" not implemented");
}

}  // namespace
}  // namespace kavet::api
