#include "testing/standin_fixture.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/encoding.h"
#include "platform/json_text.h"

namespace kv::test_support {
namespace {

StandinFixture readFixture() {
  const char* dir = std::getenv("KV_STANDIN_STATE_DIR");
  if (!dir || !*dir) throw std::runtime_error("no stand-in: run this test through ctest (fixture \"standin\")");
  const platform::FileContents file = platform::readWholeFile(std::string(dir) + "/standin.json");
  const auto state = platform::parseJsonText(file.bytes);
  if (file.error || !state || !state->is_object()) {
    throw std::runtime_error(std::string("the stand-in's state in ") + dir + " cannot be read");
  }
  StandinFixture fixture;
  fixture.signaling_base_url = state->at("signaling_base_url").get<std::string>();
  fixture.https_base_url = state->at("https_base_url").get<std::string>();
  fixture.ca_file = state->at("ca_file").get<std::string>();
  for (const auto& [name, port] : state->at("stun").items()) fixture.stun[name] = port.get<std::uint16_t>();
  return fixture;
}

}  // namespace

const StandinFixture& StandinFixture::shared() {
  static const StandinFixture fixture = readFixture();
  return fixture;
}

std::string StandinFixture::newTenant(const std::string& prefix) {
  static std::atomic<int> counter{0};
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = test ? std::string(test->name()) : std::string("test");
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  return prefix + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" +
         platform::Uuid::random().text().substr(0, 8);
}

}  // namespace kv::test_support
