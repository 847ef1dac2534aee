// Fetching the manifest and its signature from a local release server.

#include "manifest/fetch.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>

#include "product/constants.hpp"
#include "support/release.hpp"
#include "support/servers.hpp"
#include "support/support.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::outcome;

// Builds a client that sends the product's user agent and bounds each whole request by `total`;
// build's result is dereferenced and moved out, so these options are expected to build.
http::Client client_with(std::chrono::milliseconds total) {
  http::ClientOptions options;
  options.user_agent = std::string(product::USER_AGENT);
  options.total_timeout = total;
  return std::move(*http::Client::build(options));
}

// A body of exactly the cap passes and one byte over is refused, whether or not the response head
// carries a length, so the cap cannot depend on Content-Length alone.
TEST(FetchCapped, CapsAnnouncedOrNot) {
  test::ReleaseServer server;
  const auto client = client_with(30s);
  server.put("/cap", std::string(manifest::MAX_MANIFEST_BYTES, 'm'));
  server.put("/over", std::string(manifest::MAX_MANIFEST_BYTES + 1, 'm'));
  // The text assumes a cap of 1048576, since the over-cap body is one byte longer; changing
  // MAX_MANIFEST_BYTES means changing this text.
  const std::string too_large = "manifest too large: 1048577 bytes (cap 1048576)";
  struct Case {
    std::string target;
    bool hide_length;
    std::string expected;
  };
  const Case cases[] = {
      {"/cap", false, "ok"},
      {"/cap", true, "ok"},
      {"/over", false, too_large},
      {"/over", true, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.hide_length ? " without length" : " with length"));
    test::Fault fault;
    fault.hide_length = c.hide_length;
    // Each case sets its target's fault afresh, so hide_length always takes the case's own value
    // and never an earlier case's.
    server.set_fault(c.target, fault);
    const auto body =
        manifest::fetch_capped(client, server.url(c.target), "manifest", manifest::MAX_MANIFEST_BYTES);
    EXPECT_EQ(outcome(body), c.expected);
    // Only the "/cap" cases succeed, and their body must be the whole cap; on failure both sides
    // are 0, so this line checks nothing further.
    EXPECT_EQ(body.ok() ? body->size() : 0, body.ok() ? manifest::MAX_MANIFEST_BYTES : 0);
  }
}

TEST(FetchCapped, AnnouncedLengthRefusedBeforeTheBody) {
  test::ReleaseServer server;
  server.put("/sig", "x");
  // The head announces 16,385 bytes, then nothing more comes: waiting for the body would end in a
  // timeout instead of the size refusal.
  test::Fault fault;
  fault.announce_length = manifest::MAX_SIGNATURE_BYTES + 1;
  fault.drop_after = 0;
  fault.stall = true;
  server.set_fault("/sig", fault);
  // The label passed here opens the error text, which is why it reads "manifest signature too
  // large"; the 10s limit is the timeout the existing comment warns about.
  const auto body = manifest::fetch_capped(client_with(10s), server.url("/sig"), "manifest signature",
                                           manifest::MAX_SIGNATURE_BYTES);
  EXPECT_EQ(body.error(), "manifest signature too large: 16385 bytes (cap 16384)");
}

class FetchManifest : public ::testing::Test {
 protected:
  // fetch_manifest with the manifest URL override set to `url` (or unset).
  Result<manifest::Manifest> fetch(std::optional<std::string> url, const std::string& default_url = "") {
    // `env` lives until the return, so fetch_manifest reads the override set here.
    test::ScopedEnv env(product::ENV_MANIFEST_URL, std::move(url));
    return manifest::fetch_manifest(default_url);
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    // Targets come in the order the server received them, so comparisons also check the order of
    // requests.
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }

  test::ReleaseServer server;
  const std::string manifest_path = std::string(test::ReleaseServer::MANIFEST_PATH);
  const std::string signature_path = manifest_path + ".minisig";
};

TEST_F(FetchManifest, VerifiedManifestOverPlainHttp) {
  server.publish(test::make_manifest("1.4.0"));
  const auto m = fetch(server.manifest_url());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->client.version, "1.4.0");
  // The manifest is asked for first and its signature second, one request each.
  EXPECT_EQ(targets(), (std::vector<std::string>{manifest_path, signature_path}));
  EXPECT_EQ(server.requests()[0].headers.at("user-agent"), "vantor-quell-launcher/0.1.9");

  // Without the override, or with one that is not valid text, the default URL is used.
  EXPECT_EQ(outcome(fetch(std::nullopt, server.manifest_url())), "ok");
  EXPECT_EQ(outcome(fetch(std::string("\xff\xfe"), server.manifest_url())), "ok");
}

TEST_F(FetchManifest, RefusedStatusesAndEmptyUrl) {
  const std::string manifest = test::manifest_json(test::make_manifest());
  server.publish(manifest);
  test::Fault unavailable;
  unavailable.status = 503;
  // Only the signature fails, so the manifest is still fetched and the error names the signature's
  // URL.
  server.set_fault(signature_path, unavailable);
  EXPECT_EQ(outcome(fetch(server.manifest_url())),
            "manifest signature fetch failed: HTTP status server error (503 Service Unavailable) for url (" +
                server.url(signature_path) + ")");
  EXPECT_EQ(targets(), (std::vector<std::string>{manifest_path, signature_path}));

  test::Fault empty;
  empty.status = 204;
  // A 204 is not refused as a status; its empty body reaches signature checking and fails there as
  // bad encoding.
  server.set_fault(signature_path, empty);
  EXPECT_EQ(outcome(fetch(server.manifest_url())),
            "update source not trusted: bad signature (Invalid encoding in minisign data)");

  // A missing manifest: the signature is not asked for.
  const std::size_t before = server.request_count(signature_path);
  EXPECT_EQ(outcome(fetch(server.url("/nothing.json"))),
            "manifest fetch failed: HTTP status client error (404 Not Found) for url (" +
                server.url("/nothing.json") + ")");
  EXPECT_EQ(server.request_count(signature_path), before);

  // An empty override is used as it is, and no default is tried.
  const std::size_t requests = server.request_count();
  EXPECT_EQ(outcome(fetch("", server.manifest_url())),
            "manifest fetch failed: builder error for url (): relative url without a base");
  EXPECT_EQ(server.request_count(), requests);
}

TEST_F(FetchManifest, SignatureUrlComesFromTheUrlText) {
  const std::string manifest = test::manifest_json(test::make_manifest());
  // A query: ".minisig" goes after it.
  const std::string with_query = "/manifest/manifest.json?channel=beta";
  // ".minisig" is appended to the URL text as given, query included, so the signature target ends
  // in "?channel=beta.minisig".
  server.publish(manifest, test::dev_key(), with_query);
  EXPECT_EQ(outcome(fetch(server.url(with_query))), "ok");
  EXPECT_EQ(server.request_count(with_query + ".minisig"), 1u);

  // A redirect: the signature is asked for next to the URL given, not where the redirect led.
  server.publish(manifest);
  server.redirect("/latest", manifest_path);
  server.put("/latest.minisig", test::minisign_sign(manifest));
  // With the signature at the manifest's own path removed, success can only come from
  // "/latest.minisig".
  server.remove(signature_path);
  EXPECT_EQ(outcome(fetch(server.url("/latest"))), "ok");
  EXPECT_EQ(server.request_count("/latest.minisig"), 1u);
  EXPECT_EQ(server.request_count(signature_path), 0u);
}

TEST_F(FetchManifest, WhatIsReadAfterTheSignature) {
  struct Case {
    std::string name;
    std::string manifest;
    std::optional<std::string> signature;  // default: a valid signature of the manifest
    std::string expected;
  };
  manifest::Manifest schema2 = test::make_manifest();
  schema2.schema_version = 2;
  const std::string good = test::manifest_json(test::make_manifest());
  // The first two cases carry valid signatures, so their errors show that the schema check and
  // JSON parsing come after the signature is accepted.
  const Case cases[] = {
      {"schema 2", test::manifest_json(schema2), std::nullopt,
       "unsupported manifest schema_version 2 (want 1)"},
      {"not json", "{\"schema_version\": 1", std::nullopt,
       "manifest parse failed: EOF while parsing an object at line 1 column 20"},
      {"signature not utf-8", good, test::minisign_sign(good) + "\xff\n",
       "manifest signature body: not utf-8"},
      {"signature of other bytes", good, test::minisign_sign(good + " "), "update source not trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put(manifest_path, c.manifest);
    // Without a signature in the case, a valid one is made over that case's manifest.
    server.put(signature_path, c.signature ? *c.signature : test::minisign_sign(c.manifest));
    EXPECT_EQ(outcome(fetch(server.manifest_url())), c.expected);
  }
}

TEST_F(FetchManifest, CertificateOutsideTheBuiltInRootsIsRefused) {
  test::TempDir dir;
  const auto cert = dir / "cert.pem";
  const auto key = dir / "key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                         "-subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                         key.string() + " -out " + cert.string() + " >/dev/null 2>&1")
                            .c_str()),
            0);
  auto https = std::make_shared<httplib::SSLServer>(cert.c_str(), key.c_str());
  test::LocalServer tls(https, [](httplib::Server& s) {
    // Any GET is answered with "{}", so the only possible failure is the TLS certificate check.
    s.Get(".*",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  });

  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/manifest/manifest.json";
  EXPECT_EQ(outcome(fetch(url)), "manifest fetch failed: error sending request for url (" + url +
                                     "): certificate verify failed: self-signed certificate");
}

TEST_F(FetchManifest, SilentServerEndsWithinTheTimeLimit) {
  test::Fault silent;
  silent.stall = true;
  server.set_fault(manifest_path, silent);
  // The server never answers; only the client's own time limit can end the fetch, and the error
  // must say so.
  EXPECT_EQ(outcome(fetch(server.manifest_url())), "manifest fetch failed: error sending request for url (" +
                                                       server.manifest_url() + "): operation timeout");
}

}  // namespace
}  // namespace vq
