#include "transport/backend/quenda_session.h"

namespace kv::backend {

core::Json QuendaSession::toJson() const {
  return core::JsonObjectWriter().field("user", user).field("refresh_token", refresh_token).take();
}

QuendaSession QuendaSession::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  QuendaSession session;
  session.user = reader.required<AccountUser>("user");
  session.refresh_token = reader.required<std::string>("refresh_token");
  return session;
}

std::optional<Bytes> QuendaSession::encoded() const {
  try {
    return bytesOf(toJson().dump());
  } catch (const core::Json::exception&) {
    return std::nullopt;
  }
}

std::optional<QuendaSession> QuendaSession::decode(const Bytes& data) {
  try {
    return fromJson(core::parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  } catch (const core::JsonError&) {
    return std::nullopt;
  }
}

}  // namespace kv::backend
