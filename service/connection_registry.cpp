/*
 * Keeps the admission bookkeeping for every open connection: admit() picks a victim with
 * victimFor(), evicts it and files the newcomer as unproven. Each connection's Membership then
 * moves it between the unproven, busy and waiting states through markBusy, markWaiting and
 * markUnproven, and removes it on destruction through release. An unproven entry sits in unproven_
 * and in its client's queue, a waiting one in waiting_, and a busy one only in the busy_ count;
 * leaveState and enterUnproven keep these in step. All of this state is guarded by mutex_, and
 * every change ends with publish() so the metrics gauges follow.
 */
#include "service/connection_registry.h"

#include <algorithm>
#include <utility>

#include "service/metrics.h"

namespace quorin::service {

// Worked through: 1024 descriptors give (1024 - 64) / 2 = 480 connections; 66 or fewer give 1, so
// the cap never reaches zero; 100000 give 49968, which is cut to 10000.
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
    // Keeps the first 8 bytes, the /64 prefix: 2001:db8::1 and 2001:db8::2 both become
    // "2001:db8::/64".
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    for (std::size_t index = 8; index < bytes.size(); ++index) {
        bytes[index] = 0;
    }
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

// The moved-from Membership is left with no registry, so only one of the two ever releases the id.
ConnectionRegistry::Membership::Membership(Membership&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}

ConnectionRegistry::Membership& ConnectionRegistry::Membership::operator=(
    Membership&& other) noexcept {
    if (this != &other) {
        // The id this one held is given back first, or its entry would stay in the registry with
        // nothing left to release it.
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

ConnectionRegistry::Membership::~Membership() {
    release();
}

// A Membership without a registry, default-made or moved from, reports true, so it never stops a
// request.
bool ConnectionRegistry::Membership::busy() {
    return registry_ == nullptr || registry_->markBusy(id_);
}

void ConnectionRegistry::Membership::waiting() {
    if (registry_ != nullptr) {
        registry_->markWaiting(id_);
    }
}

// Passes closing as false, so a connection that is already unproven keeps its place and age.
void ConnectionRegistry::Membership::reading() {
    if (registry_ != nullptr) {
        registry_->markUnproven(id_, false);
    }
}

void ConnectionRegistry::Membership::closing() {
    if (registry_ != nullptr) {
        registry_->markUnproven(id_, true);
    }
}

// registry_ is cleared before the registry is called, so a second release, as from the destructor
// after a move, does nothing.
void ConnectionRegistry::Membership::release() {
    if (registry_ != nullptr) {
        std::exchange(registry_, nullptr)->release(id_);
    }
}

ConnectionRegistry::ConnectionRegistry(ConnectionLimits limits, Metrics* metrics,
                                       std::function<Clock::time_point()> clock)
    : limits_(limits), metrics_(metrics), clock_(std::move(clock)) {
    if (metrics_ != nullptr) {
        metrics_->setConnectionLimits(limits_.total, limits_.perClient);
    }
    // Publishes the zero gauges at once, so the metrics show the registry before the first
    // connection comes.
    publish();
}

ConnectionRegistry::Admission ConnectionRegistry::admit(const std::string& client,
                                                        std::weak_ptr<Closable> connection) {
    Admission admission;
    std::weak_ptr<Closable> closing;
    {
        const std::lock_guard lock(mutex_);
        // The victim is removed before the room check below, so closing one makes the place that
        // the new connection takes.
        if (const std::optional<Victim> victim = victimFor(client)) {
            closing = evict(victim->id);
            admission.closed = victim->kind;
        }
        // Still full only when victimFor found nothing at the total cap, that is every connection
        // is busy: the admission then has no membership and counts as refused.
        if (entries_.size() < limits_.total) {
            const Id id = nextId_++;
            Entry& entry =
                entries_.emplace(id, Entry{.client = client, .connection = std::move(connection)})
                    .first->second;
            ++clients_[client].open;
            // Stamped with the clock now and put at the back of both unproven queues.
            enterUnproven(id, entry, false);
            admission.membership = Membership(*this, id);
        }
        publish();
    }
    // Counted after the lock is let go, keeping the locked part short.
    if (metrics_ != nullptr) {
        if (admission.membership) {
            metrics_->countAccepted();
        } else {
            metrics_->countRefused();
        }
        if (admission.closed != Closed::None) {
            metrics_->countClosedForRoom(admission.closed == Closed::KeptAlive);
        }
    }
    // Outside the lock: the last reference to the victim may go here, and its Membership
    // then comes back into the registry.
    if (const std::shared_ptr<Closable> victim = closing.lock()) {
        victim->closeForRoom();
    }
    return admission;
}

std::optional<ConnectionRegistry::Victim> ConnectionRegistry::victimFor(
    const std::string& client) const {
    const auto known = clients_.find(client);
    // With perClient 4, a client holding 4 unproven connections whose oldest came 6 s ago against
    // a 5 s proving time loses that one even while the total has room; if the oldest came only 2 s
    // ago, the new one comes in beyond the cap as long as the total has room.
    if (known != clients_.end() && known->second.unproven.size() >= limits_.perClient &&
        hadItsProvingTime(known->second.unproven.front())) {
        return Victim{known->second.unproven.front(), Closed::Unproven};
    }
    if (entries_.size() < limits_.total) {
        return std::nullopt;
    }
    // At the total cap any client's oldest unproven connection goes before a waiting one; busy
    // connections are never picked.
    if (!unproven_.empty()) {
        return Victim{unproven_.front(), Closed::Unproven};
    }
    if (!waiting_.empty()) {
        return Victim{waiting_.front(), Closed::KeptAlive};
    }
    return std::nullopt;
}

bool ConnectionRegistry::hadItsProvingTime(Id id) const {
    // Written so that a closing connection's beginning of time cannot overflow.
    return entries_.at(id).since <= clock_() - limits_.provingTime;
}

std::weak_ptr<ConnectionRegistry::Closable> ConnectionRegistry::evict(Id id) {
    const auto found = entries_.find(id);
    // The weak reference is moved out before remove() erases the entry holding it.
    std::weak_ptr<Closable> connection = std::move(found->second.connection);
    remove(found);
    return connection;
}

void ConnectionRegistry::remove(std::unordered_map<Id, Entry>::iterator entry) {
    // leaveState runs first because it needs the client's record, which the next lines may erase.
    leaveState(entry->second);
    const auto client = clients_.find(entry->second.client);
    // A client record goes when its last connection does; its unproven queue is empty by then,
    // since leaveState has just taken this entry out.
    if (--client->second.open == 0) {
        clients_.erase(client);
    }
    entries_.erase(entry);
}

void ConnectionRegistry::leaveState(Entry& entry) {
    switch (entry.state) {
        case State::Unproven:
            unproven_.erase(entry.at);
            clients_.find(entry.client)->second.unproven.erase(entry.clientAt);
            break;
        // Busy entries sit in no queue, only in the count.
        case State::Busy:
            --busy_;
            break;
        case State::Waiting:
            waiting_.erase(entry.at);
            break;
    }
}

void ConnectionRegistry::enterUnproven(Id id, Entry& entry, bool closing) {
    Queue& clientQueue = clients_.find(entry.client)->second.unproven;
    if (closing) {
        // As if it had been unproven for ever: the first to close, also for its client's cap.
        entry.since = Clock::time_point::min();
        entry.at = unproven_.insert(unproven_.begin(), id);
        entry.clientAt = clientQueue.insert(clientQueue.begin(), id);
    } else {
        entry.since = clock_();
        entry.at = unproven_.insert(unproven_.end(), id);
        entry.clientAt = clientQueue.insert(clientQueue.end(), id);
    }
    entry.state = State::Unproven;
}

bool ConnectionRegistry::markBusy(Id id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end()) {
        return false;  // closed to make room
    }
    Entry& entry = found->second;
    // Repeated calls while busy change nothing and publish nothing.
    if (entry.state != State::Busy) {
        leaveState(entry);
        entry.state = State::Busy;
        ++busy_;
        publish();
    }
    return true;
}

void ConnectionRegistry::markWaiting(Id id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    if (found == entries_.end() || found->second.state == State::Waiting) {
        return;
    }
    Entry& entry = found->second;
    leaveState(entry);
    // Joins the back, so waiting_.front() is the one that has waited longest and is the first
    // closed at the total cap.
    entry.at = waiting_.insert(waiting_.end(), id);
    entry.state = State::Waiting;
    publish();
}

void ConnectionRegistry::markUnproven(Id id, bool closing) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    // A connection that was unproven already keeps its age, unless it now closes.
    if (found == entries_.end() || (found->second.state == State::Unproven && !closing)) {
        return;
    }
    // A closing connection, even one that was unproven already, is moved to the front of both
    // queues.
    leaveState(found->second);
    enterUnproven(id, found->second, closing);
    publish();
}

void ConnectionRegistry::release(Id id) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(id);
    // An id that was evicted is gone from entries_ already, so releasing its Membership afterwards
    // changes nothing.
    if (found != entries_.end()) {
        remove(found);
        publish();
    }
}

void ConnectionRegistry::publish() const {
    if (metrics_ != nullptr) {
        // Idle counts every entry that is not busy, unproven and waiting alike.
        metrics_->setConnections(entries_.size(), entries_.size() - busy_, unproven_.size());
    }
}

std::size_t ConnectionRegistry::open() const {
    // Each reader takes the lock, so the value is consistent at that moment though it may change
    // right after.
    const std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ConnectionRegistry::idle() const {
    const std::lock_guard lock(mutex_);
    return entries_.size() - busy_;
}

std::size_t ConnectionRegistry::unproven() const {
    const std::lock_guard lock(mutex_);
    return unproven_.size();
}

std::size_t ConnectionRegistry::openFrom(const std::string& client) const {
    const std::lock_guard lock(mutex_);
    const auto found = clients_.find(client);
    // A client with no open connection has no record and reads as 0.
    return found == clients_.end() ? 0 : found->second.open;
}

}  // namespace quorin::service
