#include "transport/signalling/handshake_hello.h"

namespace kv::signalling {

core::Json HandshakeHello::toJson() const {
  return core::JsonObjectWriter()
      .field("version", version)
      .field("role", role)
      .field("name", name)
      .field("identity", identity)
      .field("ephemeral", ephemeral)
      .field("nonce", nonce)
      .take();
}

HandshakeHello HandshakeHello::fromJson(const core::Json& json) {
  const core::JsonObjectReader r(json);
  HandshakeHello hello;
  hello.version = r.required<std::int64_t>("version");
  hello.role = r.required<std::string>("role");
  hello.name = r.required<std::string>("name");
  hello.identity = r.required<Bytes>("identity");
  hello.ephemeral = r.required<Bytes>("ephemeral");
  hello.nonce = r.required<Bytes>("nonce");
  return hello;
}

core::Json SignedHello::toJson() const {
  return core::JsonObjectWriter()
      .field("hello", hello)
      .field("signature", signature)
      .field("authentication", authentication)
      .take();
}

SignedHello SignedHello::fromJson(const core::Json& json) {
  const core::JsonObjectReader r(json);
  SignedHello signed_hello;
  signed_hello.hello = r.required<HandshakeHello>("hello");
  signed_hello.signature = r.required<Bytes>("signature");
  signed_hello.authentication = r.required<Bytes>("authentication");
  return signed_hello;
}

}  // namespace kv::signalling
