// The built service in-process (no sockets): answers that depend on the shutdown watch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "errors/codes.hpp"
#include "frame/errors.hpp"
#include "serving/build_router.hpp"

namespace pellucor::frame {
namespace {

namespace asio = boost::asio;
using serving::build_router;
using serving::BuiltRouter;

// Sent as the Origin header on every call; the preflight check at the end expects this exact value
// echoed back in Access-Control-Allow-Origin.
constexpr std::string_view kOrigin = "http://localhost:8788";

// One router is built per test, and every call runs against that same built_, so a shutdown
// accepted by one call changes what later calls in the same test receive.
class StoppingService : public ::testing::Test {
 protected:
  void SetUp() override {
    host::Config config = host::default_configuration(false);
    // These are the same 64 'f' characters that call() sends as its Bearer token, so credentialed
    // calls pass and calls made with credential=false carry no Authorization header at all.
    config.owner_credential = std::string(64, 'f');
    config.archive.reset();
    // On failure the error goes into the assertion message, and the fatal failure in SetUp keeps
    // the test body from running.
    auto built = build_router(config, std::nullopt);
    ASSERT_TRUE(built) << built.error();
    built_ = std::move(*built);
  }

  Response call(http::verb method, std::string target, bool credential = true) {
    RequestContext context;
    context.request = Request{method, target, 11};
    context.request.set(http::field::origin, kOrigin);
    context.request.set("X-Pellucor-Protocol", "1");
    if (credential)
      context.request.set(http::field::authorization, "Bearer " + std::string(64, 'f'));
    // Only OPTIONS requests get Access-Control-Request-Method, which turns them into CORS
    // preflights rather than plain OPTIONS calls.
    if (method == http::verb::options) {
      context.request.set(http::field::access_control_request_method, "POST");
    }
    // Each call gets a fresh io_context, and run() returns only after the service coroutine and
    // its completion handler have finished, so response is filled before it is returned; the
    // exception_ptr is ignored, so a throw leaves a default Response.
    asio::io_context io;
    Response response;
    asio::co_spawn(io, built_.service(context),
                   [&](std::exception_ptr, Response r) { response = std::move(r); });
    io.run();
    return response;
  }

  BuiltRouter built_;
};

TEST_F(StoppingService, ReadyzAndGuardedRoutesRefuseOnceStopping) {
  EXPECT_EQ(call(http::verb::get, "/readyz").result_int(), 200u);
  EXPECT_EQ(call(http::verb::post, "/api/v1/shutdown").result_int(), 202u);
  EXPECT_TRUE(built_.handles.shutdown->is_set());

  const auto ready = call(http::verb::get, "/readyz");
  EXPECT_EQ(ready.result_int(), 503u);
  EXPECT_EQ(ready.body(), api_error_body(errors::kShuttingDown, kMessageStopping));
  // Liveness stays ok while stopping; only readiness turns to 503.
  EXPECT_EQ(call(http::verb::get, "/healthz").body(), R"({"status":"ok"})");
  // A second shutdown request is refused by the guard; so is anything else but a preflight,
  // even without a credential (stopping comes before the credential test).
  EXPECT_EQ(call(http::verb::post, "/api/v1/shutdown").body(),
            api_error_body(errors::kShuttingDown, kMessageStopping));
  EXPECT_EQ(call(http::verb::get, "/api/v1/engines", false).result_int(), 503u);
  const auto preflight = call(http::verb::options, "/api/v1/engines");
  EXPECT_EQ(preflight.result_int(), 204u);
  // The origin still comes back unchanged, so CORS handling keeps running after the shutdown watch
  // is set.
  EXPECT_EQ(preflight[http::field::access_control_allow_origin], kOrigin);
}

}  // namespace
}  // namespace pellucor::frame
