#include "pubsub/closable_subscription.hpp"

#include <asio/this_coro.hpp>

#include <random>
#include <vector>

#include "common/random.hpp"
#include "runtime/waker.hpp"

namespace kelto::pubsub {
namespace {

bool coin_flip() {
    thread_local std::minstd_rand rng{static_cast<std::minstd_rand::result_type>(random_seed())};
    return (rng() & 1u) != 0;
}

}  // namespace

// One reader's watch on the close flag: attached before the reader queues
// for the lock, so a close made while it waits in line reaches it too.
class ClosableSubscription::Observer {
public:
    Observer(ClosableSubscription& owner, std::shared_ptr<Waker> waker) : owner_(owner) {
        std::lock_guard lock(owner_.mutex_);
        id_ = owner_.next_observer_++;
        closed_before_ = owner_.closed_;
        owner_.observers_.emplace(id_, std::move(waker));
    }
    ~Observer() {
        std::shared_ptr<Waker> dropped;  // released outside the lock
        std::lock_guard lock(owner_.mutex_);
        auto it = owner_.observers_.find(id_);
        if (it != owner_.observers_.end()) {
            dropped = std::move(it->second);
            owner_.observers_.erase(it);
        }
    }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // Closed already when this read began.
    bool closed_before() const noexcept { return closed_before_; }
    bool closed_now() const {
        std::lock_guard lock(owner_.mutex_);
        return owner_.closed_;
    }

private:
    ClosableSubscription& owner_;
    std::uint64_t id_ = 0;
    bool closed_before_ = false;
};

ClosableSubscription::ClosableSubscription(SubscriptionStream stream) : stream_(std::move(stream)) {}

std::shared_ptr<ClosableSubscription> ClosableSubscription::create(SubscriptionStream stream) {
    return std::shared_ptr<ClosableSubscription>(new ClosableSubscription(std::move(stream)));
}

void ClosableSubscription::put_back(std::string payload) {
    // Closed meanwhile: the stream is being released; nobody will read it.
    std::lock_guard lock(mutex_);
    if (!closed_) returned_.emplace(std::move(payload));
}

asio::awaitable<ClosableSubscription::Next> ClosableSubscription::next() {
    auto claimed = co_await next_claim();
    if (auto* claim = std::get_if<PayloadClaim>(&claimed)) co_return claim->accept();
    if (auto* error = std::get_if<Error>(&claimed)) co_return std::move(*error);
    co_return std::get<StreamEnd>(claimed);
}

asio::awaitable<ClosableSubscription::Claimed> ClosableSubscription::next_claim() {
    auto self = shared_from_this();
    auto waker = std::make_shared<Waker>(co_await asio::this_coro::executor);
    Observer observer(*this, waker);
    auto held = co_await lock_.lock();
    if (!held) co_return StreamEnd::Closed;  // cancelled; nobody reads this

    // Closed before this read began: it ends without touching the stream,
    // which the close is about to release (or already has).
    if (observer.closed_before()) co_return StreamEnd::Ended;
    for (;;) {
        const bool close_first = coin_flip();
        if (close_first && observer.closed_now()) co_return StreamEnd::Closed;
        if (returned_) {
            std::string payload = std::move(*returned_);
            returned_.reset();
            co_return PayloadClaim(self, std::move(*held), std::move(payload));
        }
        auto got = stream_.poll();
        if (got.state == SubscriptionStream::State::Item) {
            if (*got.item) co_return PayloadClaim(self, std::move(*held), std::move(**got.item));
            co_return std::move(*got.item).error();
        }
        if (got.state == SubscriptionStream::State::Ended) co_return StreamEnd::Ended;
        if (!close_first && observer.closed_now()) co_return StreamEnd::Closed;
        stream_.arm(waker);
        if (!co_await waker->wait()) co_return StreamEnd::Closed;  // cancelled
    }
}

std::optional<ClosableSubscription::Claimed> ClosableSubscription::try_claim_now() {
    auto held = lock_.try_lock();
    if (!held) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return std::nullopt;
    }
    if (returned_) {
        std::string payload = std::move(*returned_);
        returned_.reset();
        return Claimed(PayloadClaim(shared_from_this(), std::move(*held), std::move(payload)));
    }
    auto got = stream_.poll();
    switch (got.state) {
        case SubscriptionStream::State::Item:
            if (*got.item) return Claimed(PayloadClaim(shared_from_this(), std::move(*held), std::move(**got.item)));
            return Claimed(std::move(*got.item).error());
        case SubscriptionStream::State::Ended:
            return Claimed(StreamEnd::Ended);
        case SubscriptionStream::State::Pending:
            break;
    }
    return std::nullopt;
}

asio::awaitable<void> ClosableSubscription::close() {
    std::vector<std::shared_ptr<Waker>> readers;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        readers.reserve(observers_.size());
        for (auto& [id, w] : observers_) readers.push_back(w);
    }
    for (auto& w : readers) w->wake();
    // Every reader ahead in line sees the flag and leaves without waiting.
    auto held = co_await lock_.lock();
    if (!held) co_return;
    returned_.reset();
    stream_ = SubscriptionStream();  // its receiver leaves the topic's buffer now
}

// ---- claims ----

PayloadClaim::PayloadClaim(std::shared_ptr<ClosableSubscription> owner, FifoLock::Guard turn, std::string payload)
    : owner_(std::move(owner)), turn_(std::move(turn)), payload_(std::move(payload)) {}

PayloadClaim::~PayloadClaim() {
    if (owner_) owner_->put_back(std::move(payload_));
    turn_.reset();  // only now may the next reader look
}

std::string PayloadClaim::accept() {
    owner_.reset();
    return std::move(payload_);
}

}  // namespace kelto::pubsub
