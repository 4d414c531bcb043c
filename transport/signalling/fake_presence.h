#pragma once

// Presence for tests: records what was announced and lets the test fail announcements and
// feed browse results.

#include <algorithm>
#include <memory>
#include <vector>

#include "transport/signalling/presence.h"

namespace kv::signalling {

class FakePresence : public Presence {
 public:
  class Listener : public PresenceListener {
   public:
    Listener(FakePresence& owner, ServiceAnnouncement announcement, std::uint16_t port)
        : owner_(owner), announcement_(std::move(announcement)), port_(port) {
      owner_.listeners_.push_back(this);
    }
    ~Listener() override { std::erase(owner_.listeners_, this); }
    void start() override { started_ = true; }
    std::uint16_t port() const override { return port_; }

    const ServiceAnnouncement& announcement() const { return announcement_; }
    bool started() const { return started_; }
    void fail() {
      if (auto failed = on_failed) failed();
    }

   private:
    FakePresence& owner_;
    ServiceAnnouncement announcement_;
    std::uint16_t port_;
    bool started_ = false;
  };

  class Browser : public PresenceBrowser {
   public:
    Browser(FakePresence& owner, std::string type) : owner_(owner), type_(std::move(type)) {
      owner_.browsers_.push_back(this);
    }
    ~Browser() override { std::erase(owner_.browsers_, this); }
    void start() override { started_ = true; }

    const std::string& type() const { return type_; }
    bool started() const { return started_; }
    void deliver(const std::vector<BrowseResult>& results) {
      if (auto deliver = on_results) deliver(results);
    }
    void fail() {
      if (auto failed = on_failed) failed();
    }

   private:
    FakePresence& owner_;
    std::string type_;
    bool started_ = false;
  };

  std::unique_ptr<PresenceListener> listen(const ServiceAnnouncement& announcement) override {
    ++listens_;
    if (refuse_listeners) return nullptr;
    return std::make_unique<Listener>(*this, announcement, static_cast<std::uint16_t>(40000 + listens_));
  }
  std::unique_ptr<PresenceBrowser> browse(const std::string& type) override {
    ++browses_;
    return std::make_unique<Browser>(*this, type);
  }

  // Listeners and browsers alive now, oldest first.
  const std::vector<Listener*>& listeners() const { return listeners_; }
  const std::vector<Browser*>& browsers() const { return browsers_; }
  int listens() const { return listens_; }
  int browses() const { return browses_; }

  bool refuse_listeners = false;

 private:
  std::vector<Listener*> listeners_;
  std::vector<Browser*> browsers_;
  int listens_ = 0;
  int browses_ = 0;
};

}  // namespace kv::signalling
