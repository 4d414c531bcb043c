// One HTTPS exchange of the reporting platform (QNDURLSession::perform, a GET that the server
// answers at once) against a loopback stand-in of its own: the exchange's whole cost on the
// calling thread (connection, TLS set-up and handshake, certificate check, request, answer), with
// the certificate authorities trusted given as
//   - a CA bundle of the system's size: the system's bundle with the stand-in's authority added;
//   - the system's authorities (which do not vouch for the stand-in: the exchange ends at the
//     certificate check, after the handshake).
// Run: kv_bench_url_session [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quenda/core/url_session.h"
#include "testing/standin_fixture.h"
#include "testing/temp_dir.h"

namespace {

using kv::quenda::QNDHTTPRequest;
using kv::quenda::QNDURLSession;
using kv::quenda::QNDURLSessionConfiguration;

// curl's own CA bundle, which the system's authorities are read from.
std::string systemBundle() {
  CURL* probe = curl_easy_init();
  char* path = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &path);
  std::string bundle = path != nullptr ? path : "";
  curl_easy_cleanup(probe);
  return bundle;
}

struct Service {
  std::optional<kv::test_support::PrivateStandin> standin;
  kv::test_support::TempDir folder;
  std::string url;
  std::string bundle;  // the system's bundle and the stand-in's authority
};

Service& service() {
  static Service* instance = [] {
    auto* made = new Service;
    made->standin.emplace(KV_SYSTEM_PYTHON3, KV_STANDIN_SCRIPT);
    const auto& standin = kv::test_support::StandinFixture::shared();
    made->url = standin.https_base_url + "/no-such-page";
    made->bundle = (made->folder.path() / "bundle.pem").string();
    std::ofstream bundle(made->bundle, std::ios::binary);
    bundle << std::ifstream(systemBundle(), std::ios::binary).rdbuf() << "\n"
           << std::ifstream(standin.ca_file, std::ios::binary).rdbuf();
    return made;
  }();
  return *instance;
}

void exchanges(benchmark::State& state, bool system_authorities) {
  const Service& with = service();
  QNDHTTPRequest request;
  request.url = with.url;
  QNDURLSessionConfiguration configuration;
  configuration.timeout_seconds = 20;
  if (!system_authorities) configuration.ca_file = with.bundle;
  for (auto _ : state) {
    const auto outcome = QNDURLSession::perform(request, configuration);
    if (outcome.ok() == system_authorities) {
      const std::string why = outcome.ok() ? "the system's authorities vouched for the stand-in"
                                           : "the exchange failed: " + outcome.error().user_info.dump();
      state.SkipWithError(why.c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_HTTPSExchange_BundleOfTheSystemsSize(benchmark::State& state) { exchanges(state, false); }
void BM_HTTPSExchange_SystemAuthorities(benchmark::State& state) { exchanges(state, true); }

BENCHMARK(BM_HTTPSExchange_BundleOfTheSystemsSize)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_HTTPSExchange_SystemAuthorities)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
