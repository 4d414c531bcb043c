// PeerServices::system (peer_services.h): the services the product runs the peer on.

#include "transport/peer/peer_services.h"

#include <utility>

#include "transport/peer/device_name.h"
#include "transport/peer/signalling_network_qt.h"
#include "transport/signalling/local_ipv4_address.h"
#include "transport/signalling/network_check.h"

namespace kv::peer {

PeerServices PeerServices::system(platform::RunLoop& run_loop) {
  PeerServices services;
  services.run_loop = &run_loop;
  services.secret_store = &platform::systemSecretStore();
  services.network = std::make_shared<QtSignallingNetwork>(QtSignallingNetwork::Options{});
  services.local_ipv4_address = [] { return signalling::preferredLocalIPv4Address(); };
  services.device_name = [] { return localDeviceName(); };
  services.network_check = [&run_loop](double timeout, std::function<void(signalling::NetworkReport)> done) {
    signalling::NetworkCheck::run(run_loop, signalling::NetworkCheck::defaultOptions(timeout), std::move(done));
  };
  return services;
}

}  // namespace kv::peer
