#pragma once

// What the peer needs from the rest of the system, gathered so that tests can hand it fakes:
// the main loop for every timer and hop, the secret store holding the device identity and the
// queue its calls run on, the signalling network, the media engine and the queue its sessions
// are made on, the local address lookup,
// the device name and the network check.

#include <functional>
#include <memory>
#include <string>

#include "platform/executor.h"
#include "platform/run_loop.h"
#include "platform/secret_store.h"
#include "transport/peer/media_session.h"
#include "transport/peer/signalling_network.h"
#include "transport/signalling/network_report.h"

namespace kv::peer {

struct PeerServices {
  // Runs a network check bounded by `timeout` seconds and hands the report to `done` on the
  // main loop. Never fails; problems show in the report.
  using NetworkChecker = std::function<void(double timeout, std::function<void(signalling::NetworkReport)> done)>;

  platform::RunLoop* run_loop = nullptr;          // must outlive the peer
  platform::SecretStore* secret_store = nullptr;  // must outlive the peer
  // Where the secret store's calls run, off the main loop: a desktop keyring may hold a call
  // for as long as its password prompt stays open. A serial queue shared with the other users
  // of the store keeps the calls in order; it must outlive the peer. Nothing: the store is read
  // at once, on the main loop (unit tests, command-line tools).
  platform::Executor* secrets_queue = nullptr;
  std::shared_ptr<SignallingNetwork> network;
  std::shared_ptr<MediaEngine> media;
  // Where media sessions are made, off the main loop: building a pipeline and setting it going
  // can take a good part of a second. It must outlive the peer. Nothing: at once, on the main
  // loop (unit tests, command-line tools).
  platform::Executor* media_queue = nullptr;
  // This machine's address for invitations; throws TransportError (unavailable) when none.
  std::function<std::string()> local_ipv4_address;
  // The name this device shows in its pairing hello.
  std::function<std::string()> device_name;
  NetworkChecker network_check;

  // The product's services on `run_loop` (the Qt main loop): the system secret store, Qt
  // sockets, the configured relay, the machine's own address and host name and the STUN
  // network check. `media` is left for the caller to supply.
  static PeerServices system(platform::RunLoop& run_loop);
};

}  // namespace kv::peer
