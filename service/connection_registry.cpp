#include "service/connection_registry.h"

#include <algorithm>
#include <utility>

#include "service/metrics.h"

namespace quorin::service {

std::size_t connectionCapFor(std::uint64_t descriptors) {
    constexpr std::uint64_t kReserve = 64;
    constexpr std::uint64_t kPerConnection = 2;
    const std::uint64_t cap =
        descriptors > kReserve + kPerConnection ? (descriptors - kReserve) / kPerConnection : 1;
    return static_cast<std::size_t>(std::min<std::uint64_t>(cap, kDefaultConnectionCeiling));
}

std::string clientKey(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().to_string();
    }
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    for (std::size_t index = 8; index < bytes.size(); ++index) {
        bytes[index] = 0;
    }
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

ConnectionRegistry::Membership::Membership(Membership&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

ConnectionRegistry::Membership& ConnectionRegistry::Membership::operator=(
    Membership&& other) noexcept {
    if (this != &other) {
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

ConnectionRegistry::Membership::~Membership() {
    release();
}

bool ConnectionRegistry::Membership::busy() {
    return registry_ == nullptr || registry_->markBusy(id_);
}

void ConnectionRegistry::Membership::idle() {
    if (registry_ != nullptr) {
        registry_->markIdle(id_);
    }
}

void ConnectionRegistry::Membership::release() {
    if (registry_ != nullptr) {
        std::exchange(registry_, nullptr)->release(id_);
    }
}

ConnectionRegistry::ConnectionRegistry(ConnectionLimits limits, Metrics* metrics)
    : limits_(limits), metrics_(metrics) {
    if (metrics_ != nullptr) {
        metrics_->setConnectionLimits(limits_.total, limits_.perClient);
    }
    publish();
}

ConnectionRegistry::Admission ConnectionRegistry::admit(const std::string& client,
                                                        std::weak_ptr<Closable> connection) {
    Admission admission;
    std::weak_ptr<Closable> victim;
    {
        const std::lock_guard lock(mutex_);
        const auto known = clients_.find(client);
        if (known != clients_.end() && known->second.open >= limits_.perClient) {
            if (known->second.idle.empty()) {
                admission.refusal = Refusal::ClientCap;
            } else {
                victim = evict(known->second.idle.front());
                admission.closedIdle = true;
            }
        } else if (entries_.size() >= limits_.total) {
            if (idle_.empty()) {
                admission.refusal = Refusal::TotalCap;
            } else {
                victim = evict(idle_.front());
                admission.closedIdle = true;
            }
        }
        if (admission.refusal == Refusal::None) {
            const Id id = nextId_++;
            Client& owner = clients_[client];
            ++owner.open;
            Entry entry{client, std::move(connection), true, {}, {}};
            entry.idleAt = idle_.insert(idle_.end(), id);
            entry.clientIdleAt = owner.idle.insert(owner.idle.end(), id);
            entries_.emplace(id, std::move(entry));
            admission.membership = Membership(*this, id);
        }
        publish();
    }
    if (metrics_ != nullptr) {
        if (admission.refusal != Refusal::None) {
            metrics_->countRefused();
        } else {
            metrics_->countAccepted();
        }
        if (admission.closedIdle) {
            metrics_->countIdleClosed();
        }
    }
    // Outside the lock: the last reference to the victim may go here, and its Membership
    // then comes back into the registry.
    if (const std::shared_ptr<Closable> closing = victim.lock()) {
        closing->closeForRoom();
    }
    return admission;
}

std::weak_ptr<ConnectionRegistry::Closable> ConnectionRegistry::evict(Id id) {
    const auto found = entries_.find(id);
    std::weak_ptr<Closable> connection = std::move(found->second.connection);
    remove(found);
    return connection;
}

void ConnectionRegistry::remove(std::unordered_map<Id, Entry>::iterator entry) {
    const auto client = clients_.find(entry->second.client);
    if (entry->second.idle) {
        idle_.erase(entry->second.idleAt);
        client->second.idle.erase(entry->second.clientIdleAt);
    }
    if (--client->second.open == 0) {
        clients_.erase(client);
    }
    entries_.erase(entry);
}

bool ConnectionRegistry::markBusy(Id id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return false;  // closed to make room
    }
    if (!found->second.idle) {
        return true;
    }
    Entry& entry = found->second;
    idle_.erase(entry.idleAt);
    clients_.find(entry.client)->second.idle.erase(entry.clientIdleAt);
    entry.idle = false;
    publish();
    return true;
}

void ConnectionRegistry::markIdle(Id id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.idle) {
        return;
    }
    Entry& entry = found->second;
    entry.idleAt = idle_.insert(idle_.end(), id);
    IdleList& clientIdle = clients_.find(entry.client)->second.idle;
    entry.clientIdleAt = clientIdle.insert(clientIdle.end(), id);
    entry.idle = true;
    publish();
}

void ConnectionRegistry::release(Id id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found != entries_.end()) {
        remove(found);
        publish();
    }
}

void ConnectionRegistry::publish() const {
    if (metrics_ != nullptr) {
        metrics_->setConnections(entries_.size(), idle_.size());
    }
}

std::size_t ConnectionRegistry::open() const {
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ConnectionRegistry::idle() const {
    const std::lock_guard lock(mutex_);
    return idle_.size();
}

std::size_t ConnectionRegistry::openFrom(const std::string& client) const {
    const std::lock_guard lock(mutex_);
    const auto found = clients_.find(client);
    return found == clients_.end() ? 0 : found->second.open;
}

}  // namespace quorin::service
