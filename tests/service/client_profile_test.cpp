// The website profile against fake websites on loopback: no TLS session shared between
// requests, no redirect, TLS 1.2 or later, the limits, and what it offers the peer. Its own
// connection per request and where proxies take it are in the HTTP layer's tests.
#include "service/client_profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/raw_server.h"
#include "fakes/scoped_environment.h"
#include "fakes/tls_fake.h"
#include "http/test_seam.h"
#include "printers/printer_fetch.h"

using namespace std::chrono_literals;

namespace {

HttpRequest pollRequest(std::string url) {
  HttpRequest request;
  request.URL = std::move(url);
  request.BodyCap = 2 << 20;
  return request;
}

}  // namespace

TEST(CloudClient, RedirectIntoTheSameOriginIsRefused) {
  RawServer website;
  website.Serve = answerEveryRequest(httpAnswer(302, "", "Location: /api/printers/other\r\n"));
  ASSERT_TRUE(website.start());
  Result<HttpResponse> got =
      httpExchange(cloudClient(), pollRequest(website.baseURL() + "/api/printers/bridge"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(errorText(got.error()), "Get \"/api/printers/other\": refusing redirect");
  ASSERT_EQ(website.recorded().size(), 1u);  // the target was never asked for
}

TEST(CloudClient, CallerDeadlineEndsTheRequestBeforeTheProfileLimit) {
  RawServer website;
  website.Serve = [](RawServer& server, int) { holdSilent(server, 30s); };
  ASSERT_TRUE(website.start());
  HttpRequest request = pollRequest(website.baseURL() + "/api/printers/bridge");
  request.Deadline = std::chrono::steady_clock::now() + 300ms;
  const auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> got = httpExchange(cloudClient(), request);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(networkCause(got.error()), NetworkCause::TimedOut) << errorText(got.error());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(CloudClient, WebsiteOfferingOnlyTLS11IsRefused) {
  const TlsCredential authority = makeCredential("Quorvel Test CA", "", true, nullptr);
  const TlsCredential identity =
      makeCredential("127.0.0.1", "IP:127.0.0.1,DNS:localhost", false, &authority);
  ASSERT_TRUE(authority.ok() && identity.ok());
  const std::string caFile = ::testing::TempDir() + "quorvel-client-profile-test-ca.pem";
  ASSERT_TRUE(writeCertificatePEM(authority, caFile));
  const ScopedHttpTestSeam seam({.ExtraCAFile = caFile});
  const ClientProfile profile = cloudClient();

  TlsFakeServer outdated(identity, TLS1_1_VERSION);
  outdated.Http.Get("/api/printers/bridge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"jobs\":[]}", "application/json");
  });
  ASSERT_TRUE(outdated.start());
  if (!tlsHandshakeSucceeds(outdated.Port, TLS1_1_VERSION)) {
    std::remove(caFile.c_str());
    GTEST_SKIP() << "this OpenSSL cannot serve TLS 1.1";
  }
  Result<HttpResponse> got =
      httpExchange(profile, pollRequest(outdated.baseURL() + "/api/printers/bridge"));
  ASSERT_FALSE(got.ok());

  // The same certificate and trust over TLS 1.2 pass: the version alone made the difference.
  TlsFakeServer current(identity, TLS1_2_VERSION);
  current.Http.Get("/api/printers/bridge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"jobs\":[]}", "application/json");
  });
  ASSERT_TRUE(current.start());
  got = httpExchange(profile, pollRequest(current.baseURL() + "/api/printers/bridge"));
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got.value().Body, "{\"jobs\":[]}");
  std::remove(caFile.c_str());
}

TEST(CloudClient, NoTlsSessionPassesToTheNextRequest) {
  const TlsCredential authority = makeCredential("Quorvel Test CA", "", true, nullptr);
  const TlsCredential identity =
      makeCredential("127.0.0.1", "IP:127.0.0.1,DNS:localhost", false, &authority);
  ASSERT_TRUE(authority.ok() && identity.ok());
  const std::string caFile = ::testing::TempDir() + "quorvel-client-profile-session-ca.pem";
  ASSERT_TRUE(writeCertificatePEM(authority, caFile));
  const ScopedHttpTestSeam seam({.ExtraCAFile = caFile});
  ScopedEnvironment environment;
  environment.clearProxies();

  struct Case {
    const char* Name;
    ClientProfile Profile;
    bool Reports;
    bool Resumes;
  };
  // The printer profile keeps TLS sessions with its pool, which shows that the fake can tell a
  // resumed handshake from a full one.
  const Case cases[] = {{"website", cloudClient(), true, false},
                        {"printer", printerClient(), false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TlsFakeServer website(identity);
    website.Http.set_keep_alive_max_count(1);  // every answer closes its connection
    website.Http.Get("/api/printers/bridge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"jobs\":[]}", "application/json");
    });
    website.Http.Post("/api/printers/bridge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(website.start());
    // As a poll goes: the GET, then reports one after another (the website's only), then the
    // next poll's GET.
    for (int i = 0; i < 4; ++i) {
      HttpRequest request = pollRequest(website.baseURL() + "/api/printers/bridge");
      if (c.Reports && i > 0 && i < 3) {
        request.Method = HttpMethod::Post;
        request.Headers = {{"Content-Type", "application/json"}};
        request.Body = "{\"jobId\":\"" + std::to_string(i) + "\"}";
        request.DiscardBody = true;
      }
      Result<HttpResponse> got = httpExchange(c.Profile, request);
      ASSERT_TRUE(got.ok()) << errorText(got.error());
      EXPECT_EQ(got.value().Status, 200);
    }
    EXPECT_EQ(SSL_CTX_sess_hits(website.Http.ssl_context()) > 0, c.Resumes);
  }
  std::remove(caFile.c_str());
}

// What a request asks of the peer: the website's only HTTP/1.1 and no compression, the
// printers' HTTP/2 too and gzip. The printers' row shows that the fake sees both offers.
TEST(ClientProfiles, OnlyThePrintersOfferHTTP2AndAskForGzip) {
  const TlsCredential authority = makeCredential("Quorvel Test CA", "", true, nullptr);
  const TlsCredential identity =
      makeCredential("127.0.0.1", "IP:127.0.0.1,DNS:localhost", false, &authority);
  ASSERT_TRUE(authority.ok() && identity.ok());
  const std::string caFile = ::testing::TempDir() + "quorvel-client-profile-offers-ca.pem";
  ASSERT_TRUE(writeCertificatePEM(authority, caFile));
  const ScopedHttpTestSeam seam({.ExtraCAFile = caFile});
  ScopedEnvironment environment;
  environment.clearProxies();

  struct Offers {
    std::mutex Mutex;
    std::vector<std::string> Protocols;  // the client's ALPN list, in its order
    std::string Encoding;                // its Accept-Encoding header
  };
  struct Case {
    const char* Name;
    ClientProfile Profile;
    std::vector<std::string> Protocols;
    std::string Encoding;
  };
  const Case cases[] = {{"website", cloudClient(), {"http/1.1"}, ""},
                        {"printer", printerClient(), {"h2", "http/1.1"}, "gzip"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Offers seen;
    TlsFakeServer peer(identity);
    // Records the offer and picks nothing: the fake speaks HTTP/1.1 only, which a client that
    // hears no choice falls back to.
    SSL_CTX_set_alpn_select_cb(
        peer.Http.ssl_context(),
        [](SSL*, const unsigned char**, unsigned char*, const unsigned char* in, unsigned int size,
           void* into) {
          auto& offers = *static_cast<Offers*>(into);
          const std::lock_guard<std::mutex> lock(offers.Mutex);
          offers.Protocols.clear();
          for (unsigned int at = 0; at < size && at + 1 + in[at] <= size; at += 1 + in[at]) {
            offers.Protocols.emplace_back(reinterpret_cast<const char*>(in + at + 1), in[at]);
          }
          return SSL_TLSEXT_ERR_NOACK;
        },
        &seen);
    peer.Http.Get("/api/printers/bridge",
                  [&seen](const httplib::Request& req, httplib::Response& res) {
                    {
                      const std::lock_guard<std::mutex> lock(seen.Mutex);
                      seen.Encoding = req.get_header_value("Accept-Encoding");
                    }
                    res.set_content("{\"jobs\":[]}", "application/json");
                  });
    ASSERT_TRUE(peer.start());
    Result<HttpResponse> got =
        httpExchange(c.Profile, pollRequest(peer.baseURL() + "/api/printers/bridge"));
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got.value().Body, "{\"jobs\":[]}");
    const std::lock_guard<std::mutex> lock(seen.Mutex);
    EXPECT_EQ(seen.Protocols, c.Protocols);
    EXPECT_EQ(seen.Encoding, c.Encoding);
  }
  std::remove(caFile.c_str());
}
