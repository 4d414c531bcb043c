#include "transport/backend/account_user.h"

namespace kv::backend {

core::Json AccountUser::toJson() const {
  return core::JsonObjectWriter().field("uid", uid).field("email", email).field("display_name", display_name).take();
}

AccountUser AccountUser::fromJson(const core::Json& json) {
  const core::JsonObjectReader reader(json);
  AccountUser user;
  user.uid = reader.required<std::string>("uid");
  user.email = reader.optional<std::string>("email");
  user.display_name = reader.optional<std::string>("display_name");
  return user;
}

}  // namespace kv::backend
