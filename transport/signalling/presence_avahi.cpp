#include "transport/signalling/presence_avahi.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/fault_signals.h"
#include "platform/log.h"

namespace kv::signalling {

// One Avahi client on its own poll thread, shared by every listener and browser of one
// PresenceAvahi. Members are told about the client's state with the poll locked.
class PresenceAvahi::Session {
 public:
  class Member {
   public:
    virtual ~Member() = default;
    // With the poll locked; `client` is running (or nothing when it is not).
    virtual void clientChanged(AvahiClient* running_client, AvahiClientState state) = 0;
    // With the poll locked; frees what the member made of the client.
    virtual void releaseLocked() = 0;
  };

  explicit Session(platform::RunLoop& main_loop) : main_loop(main_loop) {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return;
    makeClient();
    // The poll thread blocks every signal before its loop starts, faults included, and a fault
    // it cannot take ends the program past the crash handlers: the loop's first act gives the
    // thread its fault signals back.
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    const timeval at_once{};
    if (!api->timeout_new(api, &at_once, &Session::restoreFaultSignals, this)) {
      platform::logWarning("presence", "cannot give the presence thread its fault signals back");
    }
    avahi_threaded_poll_start(poll_);
  }
  ~Session() {
    reconnect_.cancel();
    if (!poll_) return;
    avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);
    avahi_threaded_poll_free(poll_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Holds the poll from the main thread; Avahi objects are touched only while one is held.
  class Lock {
   public:
    explicit Lock(const Session& session) : poll_(session.poll_) {
      if (poll_) avahi_threaded_poll_lock(poll_);
    }
    ~Lock() {
      if (poll_) avahi_threaded_poll_unlock(poll_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    AvahiThreadedPoll* poll_;
  };

  // Main thread, under Lock. Tells the member the current state at once.
  void add(Member* member) {
    members_.push_back(member);
    if (poll_ && (!client_ || state_ == AVAHI_CLIENT_FAILURE)) {
      // A client that failed for good is replaced when someone needs it again.
      if (client_) avahi_client_free(client_);
      client_ = nullptr;
      makeClient();
    }
    member->clientChanged(runningClient(), state_);
  }
  // Main thread, under Lock.
  void remove(Member* member) { std::erase(members_, member); }

  bool usable() const { return poll_ != nullptr; }

  platform::RunLoop& main_loop;

 private:
  AvahiClient* runningClient() const { return client_ && state_ == AVAHI_CLIENT_S_RUNNING ? client_ : nullptr; }

  // Main thread, with the poll locked or not yet started.
  void makeClient() {
    int error = 0;
    state_ = AVAHI_CLIENT_CONNECTING;
    AvahiClient* client =
        avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &Session::clientCallback, this, &error);
    if (client) {
      client_ = client;
      return;
    }
    // No system bus to reach the daemon through: that is waiting for one, as for a daemon that
    // has not started yet, not a failure (owners restart failed members, at once for a browser,
    // which would spin). Try again a little later.
    client_ = nullptr;
    if (!reconnect_.isPending()) {
      reconnect_ = main_loop.schedule(kReconnectSeconds, [this] {
        Lock lock(*this);
        if (client_) return;
        makeClient();
        for (Member* member : members_) member->clientChanged(runningClient(), state_);
      });
    }
  }

  static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<Session*>(userdata);
    // The first call comes from inside avahi_client_new, before it has returned the client.
    self->client_ = client;
    self->state_ = state;
    for (Member* member : self->members_) member->clientChanged(self->runningClient(), state);
  }

  // On the poll thread, once, first of all.
  static void restoreFaultSignals(AvahiTimeout* timeout, void* userdata) {
    if (!platform::unblockFaultSignals()) {
      platform::logWarning("presence", "the presence thread keeps its fault signals blocked: {}", std::strerror(errno));
    }
    const AvahiPoll* api = avahi_threaded_poll_get(static_cast<Session*>(userdata)->poll_);
    api->timeout_free(timeout);
  }

  static constexpr double kReconnectSeconds = 5.0;

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  platform::ScheduledTask reconnect_;  // main thread
  AvahiClientState state_ = AVAHI_CLIENT_CONNECTING;
  std::vector<Member*> members_;
};

namespace {

// What both kinds of member share: reporting to their owner on the main loop, at most once for
// a failure, never after the owner let go.
template <typename Owner>
class MemberCore : public PresenceAvahi::Session::Member, public std::enable_shared_from_this<MemberCore<Owner>> {
 public:
  MemberCore(std::shared_ptr<PresenceAvahi::Session> session, Owner* owner)
      : session(std::move(session)), owner(owner) {}

  // Poll locked. Hands the failure to the owner once.
  void failLocked() {
    if (failed) return;
    failed = true;
    this->session->main_loop.post([weak = this->weak_from_this()] {
      const auto self = weak.lock();
      if (!self || !self->owner) return;
      if (const auto failed_callback = self->owner->on_failed) failed_callback();
    });
  }

  // The owner's start(): joins the session once. With `needs_usable_session`, a session that
  // cannot run fails the member at once instead.
  void start(bool needs_usable_session) {
    PresenceAvahi::Session::Lock lock(*session);
    if (started) return;
    started = true;
    if (needs_usable_session && !session->usable()) return failLocked();
    session->add(this);
  }

  // The owner's destructor: nothing reaches the owner after this.
  void leave() {
    PresenceAvahi::Session::Lock lock(*session);
    session->remove(this);
    this->releaseLocked();
    owner = nullptr;
  }

  std::shared_ptr<PresenceAvahi::Session> session;
  Owner* owner;  // cleared (under the lock) when the owner goes
  bool started = false;
  bool failed = false;
};

// --- Announcing -------------------------------------------------------------------------------

class ListenerCore : public MemberCore<PresenceListener> {
 public:
  ListenerCore(std::shared_ptr<PresenceAvahi::Session> s, PresenceListener* owner, ServiceAnnouncement announcement,
               std::uint16_t port)
      : MemberCore(std::move(s), owner), announcement(std::move(announcement)), port(port) {}

  void clientChanged(AvahiClient* running_client, AvahiClientState state) override {
    if (!started || failed) return;
    if (running_client) {
      if (!group) announce(running_client);
      return;
    }
    // Connecting for the first time is waiting; anything else after we announced (the daemon
    // went away, the host name is being re-registered, a failure) ends this announcement.
    if (group || state == AVAHI_CLIENT_FAILURE) failLocked();
  }

  void announce(AvahiClient* client) {
    group = avahi_entry_group_new(client, &ListenerCore::groupCallback, this);
    if (!group || !addService()) failLocked();
  }

  // Adds the service and commits; a name already taken takes the next alternative ("Name #2"),
  // as the system does for any clash. False when it cannot be announced.
  bool addService() {
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : announcement.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    int added = AVAHI_ERR_COLLISION;
    for (int attempt = 0; attempt < kMaxAlternatives && added == AVAHI_ERR_COLLISION; ++attempt) {
      if (attempt > 0) takeAlternativeName();
      added = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                   announcement.name.c_str(), announcement.type.c_str(), nullptr,
                                                   nullptr, port, txt);
    }
    avahi_string_list_free(txt);
    return added >= 0 && avahi_entry_group_commit(group) >= 0;
  }

  void takeAlternativeName() {
    char* alternative = avahi_alternative_service_name(announcement.name.c_str());
    announcement.name = alternative;
    avahi_free(alternative);
  }

  static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<ListenerCore*>(userdata);
    if (self->failed) return;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another machine announces this name.
      self->takeAlternativeName();
      avahi_entry_group_reset(group);
      if (!self->addService()) self->failLocked();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      self->failLocked();
    }
  }

  // Poll locked.
  void releaseLocked() override {
    if (group) avahi_entry_group_free(group);
    group = nullptr;
  }

  static constexpr int kMaxAlternatives = 100;

  ServiceAnnouncement announcement;
  std::uint16_t port;
  AvahiEntryGroup* group = nullptr;
};

class AvahiListener : public PresenceListener {
 public:
  static std::unique_ptr<AvahiListener> open(std::shared_ptr<PresenceAvahi::Session> session,
                                             const ServiceAnnouncement& announcement) {
    auto server = std::make_unique<QTcpServer>();
    if (!session->usable() || !server->listen(QHostAddress::Any, 0)) return nullptr;
    // Nobody is meant to connect here; whoever does is cut off at once.
    QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [raw = server.get()] {
      while (QTcpSocket* socket = raw->nextPendingConnection()) {
        socket->abort();
        socket->deleteLater();
      }
    });
    return std::unique_ptr<AvahiListener>(new AvahiListener(std::move(session), announcement, std::move(server)));
  }

  ~AvahiListener() override { core_->leave(); }
  void start() override { core_->start(/*needs_usable_session=*/false); }

  std::uint16_t port() const override { return core_->port; }

 private:
  AvahiListener(std::shared_ptr<PresenceAvahi::Session> session, const ServiceAnnouncement& announcement,
                std::unique_ptr<QTcpServer> server)
      : server_(std::move(server)),
        core_(std::make_shared<ListenerCore>(std::move(session), this, announcement, server_->serverPort())) {}

  std::unique_ptr<QTcpServer> server_;
  std::shared_ptr<ListenerCore> core_;
};

// --- Browsing ---------------------------------------------------------------------------------

class BrowserCore : public MemberCore<PresenceBrowser> {
 public:
  using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;
  struct Entry {
    std::string name;
    std::optional<std::map<std::string, std::string>> txt;
    AvahiServiceResolver* resolver = nullptr;
  };

  BrowserCore(std::shared_ptr<PresenceAvahi::Session> s, PresenceBrowser* owner, std::string type)
      : MemberCore(std::move(s), owner), type(std::move(type)) {}

  void clientChanged(AvahiClient* running_client, AvahiClientState state) override {
    if (!started || failed) return;
    if (running_client) {
      if (!browser) {
        client = running_client;
        browser = avahi_service_browser_new(running_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                            nullptr, AvahiLookupFlags(0), &BrowserCore::browseCallback, this);
        if (!browser) failLocked();
      }
      return;
    }
    if (browser || state == AVAHI_CLIENT_FAILURE) failLocked();
  }

  static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<BrowserCore*>(userdata);
    if (self->failed) return;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        const Key key{interface, protocol, name, type, domain};
        Entry& entry = self->entries[key];
        entry.name = name;
        if (!entry.resolver) {
          entry.resolver = avahi_service_resolver_new(self->client, interface, protocol, name, type, domain,
                                                      AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                      &BrowserCore::resolveCallback, self);
        }
        self->publishLocked();
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        const auto found = self->entries.find(Key{interface, protocol, name, type, domain});
        if (found != self->entries.end()) {
          if (found->second.resolver) avahi_service_resolver_free(found->second.resolver);
          self->entries.erase(found);
          self->publishLocked();
        }
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        self->failLocked();
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
    }
  }

  static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                              AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                              const char*, const AvahiAddress*, std::uint16_t, AvahiStringList* txt,
                              AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<BrowserCore*>(userdata);
    const auto found = self->entries.find(Key{interface, protocol, name, type, domain});
    if (found == self->entries.end() || found->second.resolver != resolver) {
      avahi_service_resolver_free(resolver);
      return;
    }
    found->second.resolver = nullptr;
    if (event == AVAHI_RESOLVER_FOUND) {
      std::map<std::string, std::string> pairs;
      for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
        char* key = nullptr;
        char* value = nullptr;
        if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0) {
          if (value) pairs.emplace(key, value);  // a key alone carries no value to read
          avahi_free(key);
          avahi_free(value);
        }
      }
      found->second.txt = std::move(pairs);
    }
    avahi_service_resolver_free(resolver);
    if (!self->failed) self->publishLocked();
  }

  // Poll locked: the whole current set goes to the owner.
  void publishLocked() {
    std::vector<BrowseResult> results;
    for (const auto& [key, entry] : entries) results.push_back(BrowseResult{entry.name, entry.txt});
    session->main_loop.post([weak = weak_from_this(), results = std::move(results)] {
      const auto self = weak.lock();
      if (!self || !self->owner) return;
      if (const auto deliver = self->owner->on_results) deliver(results);
    });
  }

  // Poll locked.
  void releaseLocked() override {
    for (auto& [key, entry] : entries) {
      if (entry.resolver) avahi_service_resolver_free(entry.resolver);
    }
    entries.clear();
    if (browser) avahi_service_browser_free(browser);
    browser = nullptr;
  }

  std::string type;
  AvahiClient* client = nullptr;
  AvahiServiceBrowser* browser = nullptr;
  std::map<Key, Entry> entries;
};

class AvahiBrowser : public PresenceBrowser {
 public:
  AvahiBrowser(std::shared_ptr<PresenceAvahi::Session> session, std::string type)
      : core_(std::make_shared<BrowserCore>(std::move(session), this, std::move(type))) {}

  ~AvahiBrowser() override { core_->leave(); }
  void start() override { core_->start(/*needs_usable_session=*/true); }

 private:
  std::shared_ptr<BrowserCore> core_;
};

}  // namespace

PresenceAvahi::PresenceAvahi(platform::RunLoop& main_loop) : session_(std::make_shared<Session>(main_loop)) {}

PresenceAvahi::~PresenceAvahi() = default;

std::unique_ptr<PresenceListener> PresenceAvahi::listen(const ServiceAnnouncement& announcement) {
  return AvahiListener::open(session_, announcement);
}

std::unique_ptr<PresenceBrowser> PresenceAvahi::browse(const std::string& type) {
  return std::make_unique<AvahiBrowser>(session_, type);
}

}  // namespace kv::signalling
