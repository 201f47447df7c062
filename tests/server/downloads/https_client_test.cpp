// The HTTPS client against real TLS peers on loopback: the redirect policy decision by decision
// and through nginx, certificate and host-name verification, and what a request sends.
#include "downloads/https_client.hpp"

#include <gtest/gtest.h>

#include "download_fixture.hpp"
#include "nginx_locations.hpp"
#include "tls_fixture.hpp"

namespace pellucor::downloads {
namespace {

using test::NginxServer;
using test::TestPki;

// chain_length is the number of URLs already visited before `next`.
struct RedirectCase {
  std::size_t chain_length;
  std::string next;
  bool approved;
};

TEST(ApprovePublisherRedirect, FollowsOnlyHttpsToApprovedHostsOnPort443) {
  const auto hosts = default_approved_hosts();
  const RedirectCase cases[] = {
      {1, "https://objects.githubusercontent.com/a/b.zip", true},
      {1, "https://release-assets.githubusercontent.com/x?sig=1", true},
      {1, "https://storage.lczero.org/files/net.pb.gz", true},
      {1, "https://GitHub.com/owner/repo", true},  // domain names compare lower-cased
      {1, "https://github.com:443/x", true},
      {5, "https://github.com/x", true},   // the fifth redirect
      {6, "https://github.com/x", false},  // the sixth
      {1, "https://github.com:8443/x", false},
      {1, "http://github.com/x", false},
      {1, "ftp://github.com/x", false},
      {1, "https://evil.example/x", false},
      {1, "https://github.com.evil.example/x", false},
      {1, "https://sub.github.com/x", false},
      {1, "https:///nohost", false},
      {1, "not a url", false},
  };
  for (const auto& c : cases) {
    // The chain repeats one start URL, so only its length matters to the limit: a chain of 5 gives
    // the fifth redirect, which is allowed, and 6 is refused.
    const std::vector<std::string> chain(c.chain_length, "https://github.com/start");
    const auto decision = approve_publisher_redirect(chain, c.next, hosts);
    EXPECT_EQ(decision.has_value(), c.approved) << c.next << " after " << c.chain_length;
    if (!decision) {
      // Every refusal carries the same message, whatever the reason.
      EXPECT_EQ(decision.error(), kRedirectRefusedMessage);
    }
  }
}

// Collects what a request received.
class Collect final : public ResponseSink {
 public:
  // Only the status is kept; returning no text lets the request go on.
  std::optional<std::string> on_head(const ResponseHead& head) override {
    status = head.status;
    return std::nullopt;
  }
  // Appends each chunk in arrival order, so the body can be compared whole.
  std::optional<std::string> on_chunk(std::string_view bytes) override {
    body += bytes;
    return std::nullopt;
  }
  long status = 0;
  std::string body;
};

class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the test authority and nginx must have started; the 100,000-byte content is then served
    // as /files/pkg.bin.
    ASSERT_TRUE(pki.ok());
    ASSERT_TRUE(nginx.ok());
    std::filesystem::create_directories(nginx.www() / "files");
    test::write_file(nginx.www() / "files" / "pkg.bin", content);
  }

  std::shared_ptr<HttpsClient> client(bool trust_test_ca = true) {
    HttpsClientSettings settings;
    // Without the test CA, the client keeps its default trust.
    if (trust_test_ca) settings.ca_file = pki.ca_file();
    // connect_to sends every host to the loopback nginx port, so requests name github.com and the
    // other hosts while reaching the local server.
    settings.connect_to = test::connect_all_to(nginx.port());
    auto made = make_https_client(settings);
    EXPECT_TRUE(made.has_value());
    return made.value_or(nullptr);
  }

  RequestOutcome get(HttpsClient& https, const std::string& url, Collect& sink) {
    // New signals that are never raised, with an empty mark, so nothing interrupts the request.
    WakeSignal stop;
    WakeSignal cancel;
    return https.get(url, {}, sink, stop, cancel, {});
  }

  TestPki pki;
  NginxServer nginx{pki, test::download_locations()};
  std::string content = test::test_bytes(100'000);
};

struct ChainCase {
  std::string url;
  RequestEnd end;
  bool redirect_refused = false;
};

TEST_F(HttpsClientTest, FollowsApprovedRedirectsAndRefusesTheRest) {
  auto https = client();
  ASSERT_TRUE(https);
  // /hop/n redirects to /hop/n-1 and /hop/1 to release-assets, so /hop/5 makes five redirects and
  // /hop/6 six.
  const ChainCase cases[] = {
      {"https://github.com/files/pkg.bin", RequestEnd::complete},
      {"https://github.com/hop/1", RequestEnd::complete},  // to another approved host
      {"https://github.com/hop/5", RequestEnd::complete},  // five redirects
      {"https://github.com/redirect/relative", RequestEnd::complete},
      {"https://github.com/redirect/explicit443", RequestEnd::complete},
      {"https://github.com/hop/6", RequestEnd::unreachable, true},  // a sixth redirect
      {"https://github.com/redirect/foreign", RequestEnd::unreachable, true},
      {"https://github.com/redirect/port", RequestEnd::unreachable, true},
      {"https://github.com/redirect/http", RequestEnd::unreachable, true},
      {"http://github.com/files/pkg.bin", RequestEnd::unreachable},  // no plain HTTP at all
  };
  for (const auto& c : cases) {
    Collect sink;
    const auto outcome = get(*https, c.url, sink);
    EXPECT_EQ(outcome.end, c.end) << c.url << ": " << outcome.text;
    EXPECT_EQ(outcome.redirect_refused, c.redirect_refused) << c.url << ": " << outcome.text;
    if (c.end == RequestEnd::complete) {
      EXPECT_EQ(sink.status, 200) << c.url;
      EXPECT_EQ(sink.body, content) << c.url;
    } else {
      // A failed request passes no head to the sink, not even the head of a refused redirect, so
      // the status stays 0.
      EXPECT_EQ(sink.status, 0) << c.url;
    }
  }
}

TEST_F(HttpsClientTest, RefusesUntrustedCertificatesAndWrongHostNames) {
  {
    // The system trust store does not know the test authority.
    auto https = client(false);
    Collect sink;
    EXPECT_EQ(get(*https, "https://github.com/files/pkg.bin", sink).end, RequestEnd::unreachable);
  }
  {
    // The certificate does not name this host.
    auto https = client();
    Collect sink;
    // storage.lczero.org is an approved host, but the loopback server's certificate does not cover
    // it.
    EXPECT_EQ(get(*https, "https://storage.lczero.org/files/pkg.bin", sink).end,
              RequestEnd::unreachable);
  }
}

TEST_F(HttpsClientTest, StopAndCancelEndTheRequestBeforeItStarts) {
  auto https = client();
  Collect sink;
  WakeSignal stop;
  WakeSignal cancel;
  // The mark holds the cancel generation from before notify_all, so the request sees a newer
  // cancel and ends as cancelled.
  const WakeMark mark{0, cancel.generation()};
  cancel.notify_all();
  EXPECT_EQ(https->get("https://github.com/files/pkg.bin", {}, sink, stop, cancel, mark).end,
            RequestEnd::cancelled);
  // A new mark at the current generation leaves no cancel pending, so the set stop flag decides
  // the outcome.
  stop.set();
  EXPECT_EQ(https
                ->get("https://github.com/files/pkg.bin", {}, sink, stop, cancel,
                      {0, cancel.generation()})
                .end,
            RequestEnd::stopped);
}

TEST(SharedHttpsClient, MadeOnFirstUseAndKeptForEveryLaterUse) {
  SharedHttpsClient shared;
  // The first get makes the client, and the second returns the same object.
  auto first = shared.get();
  ASSERT_TRUE(first.has_value());
  auto second = shared.get();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  // Default settings carry this fixed user agent.
  EXPECT_EQ((*first)->settings().user_agent, "Pellucor-Ostrabine/0.1.3");
  // Each run has its own, made with its own settings.
  SharedHttpsClient other(HttpsClientSettings{.connect_to = {"github.com:443:127.0.0.1:9"}});
  auto made = other.get();
  ASSERT_TRUE(made.has_value());
  EXPECT_NE(made->get(), first->get());
  EXPECT_EQ((*made)->settings().connect_to, std::vector<std::string>{"github.com:443:127.0.0.1:9"});
}

}  // namespace
}  // namespace pellucor::downloads
